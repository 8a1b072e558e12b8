/*
 * Collects marker data from the PPD and levels from the printer into printer.markers, then writes
 * them and the state changes to stderr, where the scheduler reads them. ReportLevels sets the
 * order: MarkerData fills the texts, DeviceIdLevels or SnmpLevels the levels, and only then does
 * WriteMarkerLines print. The state query comes last, and its result is kept in previousState so
 * that a later report in the same run lists only differences.
 */
#include "driver-addons/Inkwatch/ReportLevels.h"

#include "driver-addons/Inkwatch/PrinterText.h"

#include <cups/sidechannel.h>

#include <cstdio>
#include <strings.h>

namespace inkwatch {

namespace {

// Device-ID and SNMP replies are read into this many bytes; one more ends the text.
constexpr int kReplyLength = 1024;

bool IsUsbUri(const std::string& uri)
{
    return uri.size() >= 6 && strncasecmp(uri.c_str(), "usb://", 6) == 0;
}

// The first field of `text` that is not empty, fields separated by ";".
std::string_view FirstField(std::string_view text)
{
    // Leading separators are passed over, so ";;A/80;B" gives "A/80"; text of nothing but
    // separators gives an empty field.
    const std::size_t start = text.find_first_not_of(';');
    if (start == std::string_view::npos)
        return {};
    const std::size_t end = text.find(';', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool MarkerData(PrinterContext& printer)
{
    const char* type = AttributeValue(printer.ppd.get(), "OMMarkerTypes");
    if (!type) {
        std::fprintf(stderr, "DEBUG: Can't find '%s' in PPD file\n", "OMMarkerTypes");
        return false;
    }
    // Only the markers in use are filled, one on a monochrome printer. They share a single type,
    // while the colour is looked up by the selector "0" to "3". One missing colour fails the whole
    // report before anything is printed.
    for (int i = 0; i < printer.markerCount(); ++i) {
        Marker& marker = printer.markers[static_cast<std::size_t>(i)];
        marker.type = type;
        const std::string selector = std::to_string(i);
        const char* color = AttributeValue(printer.ppd.get(), "cupsMarkerName", selector.c_str());
        if (!color) {
            std::fprintf(stderr, "DEBUG: Can't find '%s' in PPD file\n", "cupsMarkerName");
            return false;
        }
        marker.color = color;
        marker.name = selector;
    }
    return true;
}

bool DeviceIdLevels(PrinterContext& printer)
{
    // The extra byte leaves room for the NUL written at reply[length] even when the reply fills
    // all kReplyLength bytes.
    char reply[kReplyLength + 1] = {};
    int length = kReplyLength;
    const cups_sc_status_t status = cupsSideChannelDoRequest(CUPS_SC_CMD_GET_DEVICE_ID, reply, &length,
                                                             printer.timeout);
    if (status != CUPS_SC_STATUS_OK) {
        std::fprintf(stderr, "DEBUG: Get Supply-Info request failed with status: %d\n", static_cast<int>(status));
        return false;
    }
    // A length outside the buffer is treated as an empty reply. That has no "RTN:", so it ends in
    // the format error below.
    if (length < 0 || length > kReplyLength)
        length = 0;
    reply[length] = '\0';
    // The ID is text up to its first NUL.
    if (!ApplyDeviceIdLevels(std::string_view(reply), printer)) {
        std::fputs("DEBUG: Unexpected Device-ID format\n", stderr);
        return false;
    }
    return true;
}

bool SnmpLevels(PrinterContext& printer)
{
    for (int i = 0; i < printer.markerCount(); ++i) {
        char oid[256];
        // SNMP indexes start at 1 and the markers at 0, so marker 0 is read from the OID ending in
        // ".1".
        std::snprintf(oid, sizeof oid, "%s.%d", kSupplyLevelOid, i + 1);
        char reply[kReplyLength] = {};
        int length = kReplyLength;
        const cups_sc_status_t status = cupsSideChannelSNMPGet(oid, reply, &length, printer.timeout);
        if (status != CUPS_SC_STATUS_OK) {
            std::fprintf(stderr, "DEBUG: Get Supply-Info request failed with status: %d\n",
                         static_cast<int>(status));
            return false;
        }
        // An unusable length leaves empty text, which IntegerValue turns into level 0; the loop
        // goes on with the next marker.
        if (length < 0 || length >= kReplyLength)
            length = 0;
        printer.markers[static_cast<std::size_t>(i)].level = IntegerValue(std::string_view(reply, static_cast<std::size_t>(length)));
    }
    return true;
}

void WriteMarkerLines(const PrinterContext& printer)
{
    const auto& m = printer.markers;
    // The other three markers are not filled on a monochrome printer, so only the first may be
    // printed there.
    if (printer.isColor) {
        std::fprintf(stderr, "ATTR: marker-colors=%s,%s,%s,%s\n", m[0].color.c_str(), m[1].color.c_str(),
                     m[2].color.c_str(), m[3].color.c_str());
        std::fprintf(stderr, "ATTR: marker-names=\"%s\",\"%s\",\"%s\",\"%s\"\n", m[0].name.c_str(),
                     m[1].name.c_str(), m[2].name.c_str(), m[3].name.c_str());
        std::fprintf(stderr, "ATTR: marker-types=%s,%s,%s,%s\n", m[0].type.c_str(), m[1].type.c_str(),
                     m[2].type.c_str(), m[3].type.c_str());
        std::fprintf(stderr, "ATTR: marker-levels=%d,%d,%d,%d\n", m[0].level, m[1].level, m[2].level, m[3].level);
    } else {
        std::fprintf(stderr, "ATTR: marker-colors=%s\n", m[0].color.c_str());
        std::fprintf(stderr, "ATTR: marker-names=\"%s\"\n", m[0].name.c_str());
        std::fprintf(stderr, "ATTR: marker-types=%s\n", m[0].type.c_str());
        std::fprintf(stderr, "ATTR: marker-levels=%d\n", m[0].level);
    }
}

} // namespace

bool ApplyDeviceIdLevels(std::string_view deviceId, PrinterContext& printer)
{
    const std::size_t rtn = deviceId.find("RTN:");
    if (rtn == std::string_view::npos)
        return false;
    // For "RTN:;A/80,70,60,50;B" the field is "A/80,70,60,50" and the levels text "80,70,60,50". A
    // field without a slash still counts as success and changes no level.
    const std::string_view field = FirstField(deviceId.substr(rtn + 4));
    const std::size_t slash = field.find('/');
    if (slash == std::string_view::npos)
        return true;
    const std::string_view levels = field.substr(slash + 1);
    if (printer.isColor) {
        std::array<int, 4> read{};
        // Starting from the current levels keeps those that ScanLevels does not reach: "80,70"
        // sets the first two markers and leaves the other two as they were.
        for (std::size_t i = 0; i < 4; ++i)
            read[i] = printer.markers[i].level;
        ScanLevels(levels, read);
        for (std::size_t i = 0; i < 4; ++i)
            printer.markers[i].level = read[i];
    } else {
        // Unlike the colour case, text without a number sets the level to 0 here instead of
        // keeping the old one.
        printer.markers[0].level = IntegerValue(levels);
    }
    return true;
}

int StateWord(const char* octets, int length)
{
    // Going through unsigned char keeps octets from 0x80 up positive. The octets 0x40 and 0x04
    // give 0x4004; a single 0x40 gives 0x4000.
    const auto byte = [octets](int i) { return static_cast<int>(static_cast<unsigned char>(octets[i])); };
    if (length == 1)
        return byte(0) * 256;
    if (length == 2)
        return byte(0) * 256 + byte(1);
    return 0;
}

std::string StateLines(int previous, int now)
{
    // A negative previous state marks all 16 bits as changed, so each row gets a line. Going from
    // 0x8000 to 0x4000 changes 0xC000 and gives "-media-low-report" followed by
    // "+media-empty-warning".
    const int changed = previous < 0 ? 0xFFFF : (previous ^ now);
    std::string lines;
    for (const StateReason& reason : kStateReasons) {
        if (!(changed & reason.mask))
            continue;
        lines += "STATE: ";
        // A row whose mask has two bits is cleared only when both are off: from 0x4004 to 0x4000
        // it is reported with '+' again.
        lines += (now & reason.mask) ? '+' : '-';
        lines += reason.keyword;
        lines += '\n';
    }
    return lines;
}

bool ReportLevels(PrinterContext& printer)
{
    if (!MarkerData(printer))
        return false;
    if (!(IsUsbUri(printer.deviceUri) ? DeviceIdLevels(printer) : SnmpLevels(printer)))
        return false;
    // Done after either source has filled the levels, so it covers USB and SNMP alike. Only
    // exactly -100 becomes 10; other negative levels are printed as they are.
    for (int i = 0; i < printer.markerCount(); ++i) {
        Marker& marker = printer.markers[static_cast<std::size_t>(i)];
        if (marker.level == -100)
            marker.level = 10;
    }
    WriteMarkerLines(printer);

    char reply[kReplyLength] = {};
    int length = kReplyLength;
    const cups_sc_status_t status = cupsSideChannelSNMPGet(kPrinterStateOid, reply, &length, printer.timeout);
    // The marker lines are already out at this point, so a failure here drops only the state lines
    // and leaves previousState as it was.
    if (status != CUPS_SC_STATUS_OK) {
        std::fprintf(stderr, "DEBUG: Get Printer-Status request failed with status: %d\n", static_cast<int>(status));
        return false;
    }
    const int now = StateWord(reply, length);
    std::fputs(StateLines(printer.previousState, now).c_str(), stderr);
    printer.previousState = now;
    return true;
}

} // namespace inkwatch
