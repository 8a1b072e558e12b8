// Printer descriptions: a queue's own file, its keywords and its page sizes.
#include "shell/LocalQueues.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

// The PPD interface is the only one that reads a printer description file as it is;
// CUPS marks it deprecated in favour of IPP queries that give no file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed ppdOpenFile needs no extra
// handling.
struct PpdCloser {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
using PpdPtr = std::unique_ptr<ppd_file_t, PpdCloser>;

} // namespace

// Prefers the scheduler's own file, which must not be deleted, and otherwise fetches a copy. The
// flag passed to the constructor records which of the two it is and so whether the destructor
// removes the file.
std::optional<QueuePpd> QueuePpd::Open(const std::string& queue)
{
    // The scheduler keeps each queue's description as <ServerRoot>/ppd/<queue>.ppd.
    const char* serverRoot = std::getenv("CUPS_SERVERROOT");
    const std::string root = serverRoot != nullptr && *serverRoot != '\0' ? serverRoot : "/etc/cups";
    const std::string own = root + "/ppd/" + queue + ".ppd";
    // A name with a slash would point below or outside the ppd folder, so it skips this branch and
    // goes to the scheduler.
    if (queue.find('/') == std::string::npos && ::access(own.c_str(), R_OK) == 0)
        return QueuePpd(own, false);
    // An empty name makes cupsGetPPD3 create a temporary file and write its name here. The time of
    // 0 says that no earlier copy exists, so the scheduler sends the file itself.
    char fetched[1024] = "";
    time_t modified = 0;
    if (cupsGetPPD3(CUPS_HTTP_DEFAULT, queue.c_str(), &modified, fetched, sizeof fetched) != HTTP_STATUS_OK) {
        // The temporary file can exist although the fetch failed, and no QueuePpd has been made
        // yet to remove it.
        if (fetched[0] != '\0')
            ::unlink(fetched);
        return std::nullopt;
    }
    return QueuePpd(fetched, true);
}

// Takes over the duty to delete. Open returns its object through a move into the optional; were
// the flag left set in the source, its destructor would remove the file while the new owner still
// needs it.
QueuePpd::QueuePpd(QueuePpd&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false))
{
}

// A fetched file disappears here, so path() must not be used after the object is gone.
QueuePpd::~QueuePpd()
{
    if (temporary_)
        ::unlink(path_.c_str());
}

// Goes keyword by keyword in the order asked: with {"cupsFilter", "cupsFilter2"} the values of the
// first come before those of the second. A keyword that does not occur adds nothing, so an empty
// list means the file opened but has none of them.
std::optional<std::vector<PpdKeywordValue>> PpdKeywordValues(const std::string& ppdPath,
                                                             const std::vector<std::string>& keywords)
{
    PpdPtr ppd(ppdOpenFile(ppdPath.c_str()));
    if (!ppd)
        return std::nullopt;
    std::vector<PpdKeywordValue> values;
    for (const std::string& keyword : keywords) {
        // The search position is kept inside the ppd object, so one keyword's search must finish
        // before the next begins.
        for (ppd_attr_t* attr = ppdFindAttr(ppd.get(), keyword.c_str(), nullptr); attr != nullptr;
             attr = ppdFindNextAttr(ppd.get(), keyword.c_str(), nullptr))
            values.push_back({keyword, attr->value != nullptr ? attr->value : ""});
    }
    return values;
}

std::string PpdShortVersion(const std::string& ppdPath)
{
    const auto version = PpdKeywordValues(ppdPath, {"FileVersion"});
    return version && !version->empty() ? version->front().value : std::string();
}

// A file that cannot be opened gives an empty list, the same as one without usable sizes.
std::vector<PageFormat> PpdPageFormats(const std::string& ppdPath)
{
    std::vector<PageFormat> formats;
    PpdPtr ppd(ppdOpenFile(ppdPath.c_str()));
    if (!ppd)
        return formats;
    for (int i = 0; i < ppd->num_sizes; ++i) {
        const ppd_size_t& size = ppd->sizes[i];
        if (size.width <= 0 || size.length <= 0)
            continue; // the custom size's placeholder
        PageFormat format;
        format.width = size.width;
        format.height = size.length;
        // The PPD gives the imageable area as coordinates from the lower left corner, so left and
        // bottom already are margins while right and top must be subtracted. For a page of 595 by
        // 842 with right 577 and top 806 the margins are 18 and 36.
        format.marginLeft = size.left;
        format.marginBottom = size.bottom;
        format.marginRight = size.width - size.right;
        format.marginTop = size.length - size.top;
        formats.push_back(format);
    }
    return formats;
}

#pragma GCC diagnostic pop
