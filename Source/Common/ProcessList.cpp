/*
 * Builds process records by scanning /proc: an entry whose name is a positive decimal number has
 * its stat file read, and other entries are skipped. GetBSDProcessList keeps the folder open for
 * the whole scan, so the stat files are opened relative to its descriptor. IsInBSDProcessList
 * takes a fresh list on each call and filters it by command name; nothing is kept between calls.
 */
#include "Common/ProcessList.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<pid_t> ParsePid(std::string_view text)
{
    pid_t pid = 0;
    // from_chars stops at the first character it cannot use, so "12ab" gives 12 with `end` at "a";
    // the comparison with the end of the text rejects it. It also accepts a minus sign, hence the
    // check for positive values.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// Reads /proc/<pid>/stat relative to the open /proc folder: "pid (comm) state ppid ...".
// The command name may hold spaces and parentheses, so it ends at the last ")".
std::optional<ProcessRecord> ReadProcess(int procFolder, const char* name, pid_t pid)
{
    const std::string statPath = std::string(name) + "/stat";
    int fd;
    do
        fd = openat(procFolder, statPath.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    char buffer[512];
    ssize_t n;
    do
        n = read(fd, buffer, sizeof buffer - 1);
    while (n < 0 && errno == EINTR);
    // The record's uid is the owner of this stat file, so fstat must come before the descriptor is
    // closed.
    struct stat st {};
    const bool owner = fstat(fd, &st) == 0;
    close(fd);
    if (n <= 0 || !owner)
        return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    const std::size_t nameStart = text.find('(');
    const std::size_t nameEnd = text.rfind(')');
    if (nameStart == std::string_view::npos || nameEnd == std::string_view::npos || nameEnd < nameStart)
        return std::nullopt;

    ProcessRecord record;
    record.pid = pid;
    record.uid = st.st_uid;
    record.command = std::string(text.substr(nameStart + 1, nameEnd - nameStart - 1));
    // After ") ": the state letter, a space, then the parent's id.
    std::string_view rest = text.substr(nameEnd + 1);
    // For "42 (a b) S 7 1", `rest` is " S 7 1"; dropping three characters leaves "7 1", which
    // gives parent 7. A parent id of 0 fails ParsePid and comes back as 0 through value_or.
    if (rest.size() >= 4) {
        rest.remove_prefix(3);
        const std::size_t space = rest.find(' ');
        record.parentPid = ParsePid(rest.substr(0, space)).value_or(0);
    }
    return record;
}

} // namespace

int GetBSDProcessList(std::vector<ProcessRecord>& processes)
{
    processes.clear();
    DIR* raw = opendir("/proc");
    if (!raw)
        return errno;
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(raw, closedir);
    const int procFolder = dirfd(folder.get());
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart. It is
        // cleared on every pass because ReadProcess may have set it.
        errno = 0;
        const dirent* entry = readdir(folder.get());
        if (!entry) {
            if (errno != 0) {
                const int error = errno;
                processes.clear();
                return error;
            }
            break;
        }
        const auto pid = ParsePid(entry->d_name);
        if (!pid)
            continue;
        if (auto record = ReadProcess(procFolder, entry->d_name, *pid))
            processes.push_back(std::move(*record));
    }
    return 0;
}

std::size_t IsInBSDProcessList(const char* name, std::vector<int>& pids)
{
    assert(name);
    std::vector<ProcessRecord> processes;
    if (GetBSDProcessList(processes) != 0)
        return pids.size();
    for (const auto& process : processes) {
        if (process.command == name)
            pids.push_back(process.pid);
    }
    return pids.size();
}
