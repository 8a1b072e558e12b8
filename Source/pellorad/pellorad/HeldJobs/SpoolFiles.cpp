/*
 * Lists, recognises, builds and removes the names that carry a job through the spool folder, so a
 * job's state can be read from its file name alone. A file is hidden behind a leading dot while it
 * is written or received, has its plain name while held, and gets a printed mark once it is
 * delivered. The two start-up sweeps clear the hidden leftovers, and the mark functions let a
 * restarted daemon tell a printed job from one still to print.
 */
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/SystemInfo.h"
#include "Platform/UniqueFd.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kMaxSpoolFileName = 255;
constexpr const char* kHandOverReceivingPrefix = ".handover-";

// The names in `folder` for which `wanted` holds; none when it cannot be read.
std::vector<std::string> NamesIn(const std::string& folder, const std::function<bool(std::string_view)>& wanted)
{
    std::vector<std::string> names;
    // When opendir fails the pointer is null and closedir is not called, so the early return needs
    // no clean-up.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return names;
    // The names are copied out before a caller acts on them, because removing entries while
    // readdir walks the folder leaves it unspecified what the walk still returns.
    while (const dirent* entry = readdir(dir.get())) {
        if (wanted(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    return names;
}

} // namespace

bool IsSafeSpoolFileName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxSpoolFileName || name == "." || name == "..")
        return false;
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the test below 0x20; with it, UTF-8 names pass.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

bool IsSpoolFileNameForm(std::string_view name)
{
    const std::string_view prefix = kSpoolFileNamePrefix;
    // The prefix has 8 characters, so only names of 44 pass; testing the length first keeps the
    // indexing below in range.
    if (name.size() != prefix.size() + 36 || name.substr(0, prefix.size()) != prefix)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[prefix.size() + i];
        // These offsets split the 36 characters into groups of 8-4-4-4-12; hex digits of either
        // case are accepted elsewhere.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string NewSpoolFileName()
{
    return kSpoolFileNamePrefix + UUIDCreate();
}

std::string SpoolFilePath(const std::string& name)
{
    return std::string(kPelloraSpoolFolder) + "/" + name;
}

std::string SpoolFileInProgressName(const std::string& name)
{
    return "." + name;
}

std::string HandOverReceivingName(const std::string& name)
{
    return kHandOverReceivingPrefix + name;
}

std::size_t RemoveCutShortHandOvers(const std::string& folder)
{
    const std::vector<std::string> names = NamesIn(folder, [](std::string_view name) {
        // substr stops at the end of a short name, so one shorter than the prefix simply compares
        // unequal.
        return name.substr(0, std::strlen(kHandOverReceivingPrefix)) == kHandOverReceivingPrefix;
    });
    std::size_t removed = 0;
    for (const std::string& name : names) {
        if (unlink((folder + "/" + name).c_str()) == 0)
            ++removed;
        else
            Log(kLogWarning, "Could not remove %s: %s.", PrintableForLog(name).c_str(), std::strerror(errno));
    }
    if (removed > 0)
        Log(kLogNotice, "Removed %zu partly received hand-over files left when the daemon last ended.", removed);
    return removed;
}

std::size_t RemoveAbandonedInProgressFiles(const std::string& folder)
{
    const std::vector<std::string> names = NamesIn(folder, [](std::string_view name) {
        // Hand-over files and printed marks start with a dot too, but what follows it is not the
        // spool prefix, so this sweep passes them by.
        return name.size() > 1 && name.front() == '.' && IsSpoolFileNameForm(name.substr(1));
    });
    std::size_t removed = 0;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from stalling
        // start-up; fstat then drops whatever is not a regular file. The lock taken through this
        // descriptor lasts until the end of the loop pass, so it is still held during the unlink.
        const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A live backend holds its file until the rename.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (unlink(path.c_str()) == 0) {
            Log(kLogWarning, "Removed %s: the backend writing it ended before the job was whole.",
                PrintableForLog(name).c_str());
            ++removed;
        }
    }
    return removed;
}

bool RemovePrintedSpoolFile(const std::string& name)
{
    if (!IsSafeSpoolFileName(name))
        return false;
    const std::string path = SpoolFilePath(name);
    if (unlink(path.c_str()) != 0) {
        // errno is saved first because building the log text may change it.
        const int err = errno;
        // A file that is already gone is not worth a warning, yet the result is still false, since
        // this call removed nothing.
        if (err != ENOENT)
            Log(kLogWarning, "Could not remove printed job %s: %s.", PrintableForLog(path).c_str(), std::strerror(err));
        return false;
    }
    return true;
}

std::string PrintedMarkName(const std::string& spoolFileName, PrintedBy by)
{
    return (by == PrintedBy::Offline ? ".printed-offline-" : ".printed-ordered-") + spoolFileName;
}

PrinterOutputTimings MarkingPrintedWhenAllSent(PrinterOutputTimings timings, const std::string& spoolFileName,
                                               PrintedBy by)
{
    // With an unsafe name the timings come back unchanged, so no path outside the spool folder is
    // ever set for the rename.
    if (IsSafeSpoolFileName(spoolFileName)) {
        timings.printedMarkFrom = SpoolFilePath(spoolFileName);
        timings.printedMarkTo = SpoolFilePath(PrintedMarkName(spoolFileName, by));
    }
    return timings;
}

bool HasPrintedMark(const std::string& spoolFileName)
{
    for (const PrintedBy by : {PrintedBy::Offline, PrintedBy::Order}) {
        // Either mark is enough: the offline one is tried first, then the one for an ordered
        // print.
        if (access(SpoolFilePath(PrintedMarkName(spoolFileName, by)).c_str(), F_OK) == 0)
            return true;
    }
    return false;
}

void RemovePrintedMark(const std::string& spoolFileName, PrintedBy by)
{
    if (IsSafeSpoolFileName(spoolFileName))
        unlink(SpoolFilePath(PrintedMarkName(spoolFileName, by)).c_str());
}
