/*
 * Asks the local print system through libcups and turns its answers into plain strings and small
 * structs that no longer depend on libcups memory. Questions about queues, presets and default
 * options take a fresh snapshot in a Destinations object. Printer attributes, the scheduler's
 * description list and root's change of the default each build an IPP request, send it with
 * cupsDoRequest and hold the answer in an IppPtr. Nothing is cached between calls, so two calls
 * may see different queues. Where a function returns an optional list, no value means the question
 * was not answered, while an empty list is an answer with nothing in it.
 */
#include "shell/LocalQueues.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

// Every destination the scheduler and the lpoptions files give, freed on every path.
class Destinations {
public:
    Destinations() { count_ = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests_); }
    // Names, options and the strings cupsGetOption returns all point into this array, so whatever
    // must outlive the object has to be copied first, as ListLocalQueues does into std::string
    // members.
    ~Destinations() { cupsFreeDests(count_, dests_); }
    // A copy would hold the same array and free it a second time.
    Destinations(const Destinations&) = delete;
    Destinations& operator=(const Destinations&) = delete;

    // An empty list with an error means the scheduler could not be asked.
    bool failed() const { return count_ == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING; }
    const cups_dest_t* begin() const { return dests_; }
    const cups_dest_t* end() const { return dests_ + count_; }
    // Writable access for SetUserDefaultQueue, which changes the default flags in place before it
    // saves the list.
    cups_dest_t* data() { return dests_; }
    int count() const { return count_; }

private:
    cups_dest_t* dests_ = nullptr;
    int count_ = 0;
};

struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

std::string PrinterUri(const std::string& queue)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     queue.c_str());
    return uri;
}

// Compares without regard to case, so "X.PPD" and "x.ppd.gz" both match. The cast to unsigned char
// in the lambda matters because tolower is undefined for negative values, which bytes above 127
// can be in a plain char.
bool IsPrinterDescriptionName(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto endsWith = [&name](const char* tail) {
        const std::size_t length = std::strlen(tail);
        // Strictly longer than the tail: a file called just ".ppd" has no name before the ending
        // and is left out.
        return name.size() > length && name.compare(name.size() - length, length, tail) == 0;
    };
    return endsWith(".ppd") || endsWith(".ppd.gz");
}

// The printer descriptions below the folders, each list sorted.
std::vector<std::string> PrinterDescriptionsIn(const std::vector<std::string>& folders)
{
    std::vector<std::string> all;
    for (const std::string& folder : folders) {
        std::vector<std::string> found;
        std::error_code error;
        // The error_code overload reports a folder that is missing or cannot be opened through
        // `error` instead of throwing; the loop then does not run and the folder adds nothing. An
        // error in a later increment ends the walk of this folder but keeps what was found so far.
        std::filesystem::recursive_directory_iterator it(
            folder, std::filesystem::directory_options::skip_permission_denied, error);
        for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            // Kept apart from `error`, so one entry whose type cannot be read is skipped without
            // ending the walk.
            std::error_code typeError;
            if (it->is_regular_file(typeError) && IsPrinterDescriptionName(it->path()))
                found.push_back(it->path().string());
        }
        // Directory order is unspecified, so each folder's files are sorted to give a repeatable
        // list. The folders themselves keep the order the caller gave, so the joined list is not
        // sorted as a whole.
        std::sort(found.begin(), found.end());
        all.insert(all.end(), found.begin(), found.end());
    }
    return all;
}

// The scheduler's list of the printer descriptions it can install (CUPS-Get-PPDs).
std::optional<std::vector<std::string>> SchedulerPrinterDescriptions()
{
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PPDS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "ppd-name");
    // cupsDoRequest frees the request whether or not it succeeds, so only the response needs an
    // owner here.
    IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;
    std::vector<std::string> names;
    // The response holds one ppd-name per description, each in its own attribute group;
    // ippFindNextAttribute carries on from the position the last find left in the response.
    for (ipp_attribute_t* attribute = ippFindAttribute(response.get(), "ppd-name", IPP_TAG_NAME);
         attribute != nullptr; attribute = ippFindNextAttribute(response.get(), "ppd-name", IPP_TAG_NAME)) {
        if (const char* name = ippGetString(attribute, 0, nullptr))
            names.emplace_back(name);
    }
    return names;
}

// "1-4" or "3": the first and last page of the first range.
void ApplyPageRanges(const char* ranges, Preset& preset)
{
    char* end = nullptr;
    errno = 0;
    const long first = std::strtol(ranges, &end, 10);
    // strtol reports overflow only through errno, which is why it is cleared beforehand. The upper
    // bound keeps the later casts to int from losing digits.
    if (errno != 0 || end == ranges || first < 1 || first > 0x7fffffff)
        return;
    long last = first;
    if (*end == '-') {
        const char* lastText = end + 1;
        last = std::strtol(lastText, &end, 10);
        if (errno != 0 || end == lastText || last < first || last > 0x7fffffff)
            return;
    }
    preset.firstPage = static_cast<int>(first);
    preset.lastPage = static_cast<int>(last);
}

} // namespace

// Walks one snapshot and copies the name and the options of interest. The position in the result
// is the index that QueueAtIndex resolves, so the order must not be changed here.
std::optional<std::vector<LocalQueue>> ListLocalQueues()
{
    Destinations dests;
    if (dests.failed())
        return std::nullopt;
    std::vector<LocalQueue> queues;
    for (const cups_dest_t& dest : dests) {
        if (dest.instance != nullptr)
            continue; // presets, not queues
        LocalQueue queue;
        queue.name = dest.name;
        if (const char* uri = cupsGetOption("device-uri", dest.num_options, dest.options))
            queue.deviceUri = uri;
        queue.isDefault = dest.is_default != 0;
        // printer-type is a bit mask written as decimal text. "6" is 4 + 2 and so has the remote
        // bit, which is 2, while "4" has not. Without the option the queue counts as local.
        if (const char* type = cupsGetOption("printer-type", dest.num_options, dest.options))
            queue.isRemote = (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE) != 0;
        queues.push_back(std::move(queue));
    }
    return queues;
}

// Accepts text only when strtol uses it up to its end and the number lies inside the list. With
// three queues "2" gives the last one, while "3", "-1", "2x" and the empty text give none. The
// result is a copy and does not depend on the list.
std::optional<LocalQueue> QueueAtIndex(const std::vector<LocalQueue>& queues, const char* indexText)
{
    if (indexText == nullptr)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long index = std::strtol(indexText, &end, 10);
    if (errno != 0 || end == indexText || *end != '\0' || index < 0 ||
        static_cast<unsigned long>(index) >= queues.size())
        return std::nullopt;
    return queues[static_cast<std::size_t>(index)];
}

// The scheme is the first part to be separated, so it is returned without a look at the status,
// even when a later part of the URI does not parse.
std::string DeviceUriScheme(const std::string& uri)
{
    char scheme[HTTP_MAX_URI], user[HTTP_MAX_URI], host[HTTP_MAX_URI], resource[HTTP_MAX_URI];
    int port = 0;
    httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                    &port, resource, sizeof resource);
    return scheme;
}

std::string DeviceUriPath(const std::string& uri)
{
    char scheme[HTTP_MAX_URI], user[HTTP_MAX_URI], host[HTTP_MAX_URI], resource[HTTP_MAX_URI];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
        return "";
    return resource;
}

// Presets are the instances that ListLocalQueues skips: destinations with the queue's name and an
// instance name. Options an instance lacks keep the defaults of Preset. A scheduler that cannot be
// asked is not told apart from a queue without presets.
std::vector<Preset> QueuePresets(const std::string& queue)
{
    std::vector<Preset> presets;
    Destinations dests;
    for (const cups_dest_t& dest : dests) {
        if (dest.instance == nullptr || queue != dest.name)
            continue;
        Preset preset;
        const auto option = [&dest](const char* name) { return cupsGetOption(name, dest.num_options, dest.options); };
        // Only the exact text "false" turns collating off; other values count as on.
        if (const char* collate = option("collate"))
            preset.collate = std::strcmp(collate, "false") != 0 ? 1 : 0;
        // atoi gives 0 for text that is no number, and the lower bound of 1 then makes it one
        // copy, as it does for "0" and negative values.
        if (const char* copies = option("copies"))
            preset.copies = std::max(1, std::atoi(copies));
        if (const char* sides = option("sides")) {
            if (std::strcmp(sides, "two-sided-long-edge") == 0)
                preset.duplex = 2;
            else if (std::strcmp(sides, "two-sided-short-edge") == 0)
                preset.duplex = 3;
        }
        if (const char* ranges = option("page-ranges"))
            ApplyPageRanges(ranges, preset);
        presets.push_back(preset);
    }
    return presets;
}

// A printer that answers without the attribute gives an empty list, not none. Numbers become
// decimal text, so levels 40 and 75 come back as "40" and "75".
std::optional<std::vector<std::string>> PrinterAttributeValues(const std::string& queue, const char* attribute)
{
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    // ippAddString copies the text, so the temporary string may go away at the end of this
    // statement.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(queue).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, attribute);
    IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;
    std::vector<std::string> values;
    // IPP_TAG_ZERO matches an attribute of whatever type, since the caller gives only a name; the
    // value tag then decides how to read it.
    ipp_attribute_t* found = ippFindAttribute(response.get(), attribute, IPP_TAG_ZERO);
    const int count = found != nullptr ? ippGetCount(found) : 0;
    for (int i = 0; i < count; ++i) {
        switch (ippGetValueTag(found)) {
        case IPP_TAG_INTEGER:
        case IPP_TAG_ENUM:
            values.push_back(std::to_string(ippGetInteger(found, i)));
            break;
        default:
            // Null for types that are not text. Such values are left out, so the result can be
            // shorter than the attribute's count.
            if (const char* text = ippGetString(found, i, nullptr))
                values.emplace_back(text);
            break;
        }
    }
    return values;
}

std::optional<std::string> DefaultDestinationOptionsText()
{
    Destinations dests;
    // Null for both name and instance asks for the default destination. The result points into
    // `dests`, which therefore has to live until the text is built.
    const cups_dest_t* dest = cupsGetDest(nullptr, nullptr, static_cast<int>(dests.end() - dests.begin()),
                                          const_cast<cups_dest_t*>(dests.begin()));
    if (dest == nullptr)
        return std::nullopt;
    // As lpoptions writes them: name=value, a value with blanks in single quotes, a
    // lone name for an empty value.
    std::string text;
    // For the options copies "2", note "a b" and an empty raw the text becomes "copies=2 note='a
    // b' raw".
    for (int i = 0; i < dest->num_options; ++i) {
        const cups_option_t& option = dest->options[i];
        if (!text.empty())
            text += ' ';
        text += option.name;
        if (option.value[0] == '\0')
            continue;
        if (std::strpbrk(option.value, " \t") != nullptr)
            text += std::string("='") + option.value + "'";
        else
            text += std::string("=") + option.value;
    }
    return text;
}

namespace {

// A user's default lives in that user's lpoptions, which lp, lpr and every dialog read
// before the scheduler's default; the scheduler's default is for everybody.
bool SetUserDefaultQueue(const std::string& queue)
{
    Destinations dests;
    // Sets the flag on the plain queue and clears it on the other entries, instances included, so
    // that an earlier default does not stay marked beside the new one.
    for (int i = 0; i < dests.count(); ++i) {
        cups_dest_t& dest = dests.data()[i];
        dest.is_default = dest.instance == nullptr && queue == dest.name;
    }
    // The saved file is written from this list, so the complete snapshot is passed, not just the
    // entry that changed.
    if (cupsSetDests2(CUPS_HTTP_DEFAULT, dests.count(), dests.data()) != 0) {
        std::printf("Could not save the default printer: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

// The effective user decides the scope: root changes the scheduler's default with a request to
// "/admin/", other users go through SetUserDefaultQueue. Both ways print their reason before they
// return false.
bool SetDefaultQueue(const std::string& queue)
{
    if (geteuid() != 0)
        return SetUserDefaultQueue(queue);
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_SET_DEFAULT);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(queue).c_str());
    IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) {
        std::printf("%s\n", cupsLastErrorString());
        return false;
    }
    return true;
}

// Known domains give a list even when their folders are missing or empty; only an unknown number,
// or a scheduler that does not answer for 6, gives none.
std::optional<std::vector<std::string>> PrinterDescriptionsInDomain(int domain)
{
    switch (domain) {
    case 2:
        return PrinterDescriptionsIn({"/usr/share/ppd", "/usr/share/cups/model"});
    case 3:
        return PrinterDescriptionsIn({"/var/pellora/ppd", "/usr/local/share/ppd"});
    case 6:
        return SchedulerPrinterDescriptions();
    default:
        return std::nullopt;
    }
}
