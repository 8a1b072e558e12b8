/*
 * Opens the PPD and turns it into the settings the commands use. OpenPpd has to succeed first,
 * because the look-ups and MarkOptions work on the open file. A missing attribute means a
 * monochrome printer or the default time-out, not an error.
 */
#include "driver-addons/Inkwatch/PrinterContext.h"

#include "driver-addons/Inkwatch/PrinterText.h"

#include <cups/cups.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <strings.h>

namespace inkwatch {

void PpdCloser::operator()(ppd_file_t* ppd) const
{
    ppdClose(ppd);
}

PpdFile OpenPpd(const char* path, std::string& whyNot)
{
    if (!path) {
        whyNot = std::strerror(ENOENT);
        return nullptr;
    }
    PpdFile ppd(ppdOpenFile(path));
    // Saved at once, because later library calls may change errno before the message is built.
    const int error = errno;
    if (!ppd) {
        int line = 0;
        const ppd_status_t status = ppdLastError(&line);
        whyNot = status == PPD_FILE_OPEN_ERROR ? std::strerror(error) : ppdErrorString(status);
    }
    return ppd;
}

// The text belongs to the PPD, so the pointer must not be used after the PPD is closed.
const char* AttributeValue(ppd_file_t* ppd, const char* name, const char* selector)
{
    const ppd_attr_t* attr = ppdFindAttr(ppd, name, selector);
    return attr && attr->value ? attr->value : nullptr;
}

bool IsColorDevice(ppd_file_t* ppd)
{
    const char* value = AttributeValue(ppd, "ColorDevice");
    return value && strcasecmp(value, "True") == 0;
}

double ClientTimeout(ppd_file_t* ppd)
{
    const char* text = AttributeValue(ppd, "DefaultOMClientTimeout");
    if (!text)
        return kDefaultTimeout;
    const std::optional<double> value = DecimalValue(text);
    // Besides zero and negative numbers, this turns away infinity and NaN, which DecimalValue can
    // return.
    if (value && *value > DBL_MIN && *value < DBL_MAX)
        return *value;
    return kDefaultTimeout;
}

void MarkOptions(ppd_file_t* ppd, const char* optionsText)
{
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(optionsText, 0, &options);
    // The defaults go first so that the job's options replace them; the other way round the
    // defaults would undo the job's choices.
    ppdMarkDefaults(ppd);
    cupsMarkOptions(ppd, count, options);
    cupsFreeOptions(count, options);
}

} // namespace inkwatch
