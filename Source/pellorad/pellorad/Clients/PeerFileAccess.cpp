#include "pellorad/pellorad/Clients/PeerFileAccess.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "pellorad/pellorad/Clients/PeerCredentials.h"

namespace {

// Symbolic links followed on the way to one file, as the kernel allows.
constexpr int kMaxSymlinks = 40;

// File systems that show kernel and process state rather than files (what /proc and
// /sys hold): the daemon's own state among it, never a client's to read.
bool IsKernelStateFileSystem(int fd)
{
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0)
        return true;
    switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// The components of a path in order ("" and "." left out).
void PushComponents(const std::string& path, std::deque<std::string>& into)
{
    std::deque<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(from, slash - from);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        from = slash + 1;
    }
    into.insert(into.begin(), parts.begin(), parts.end());
}

platform::UniqueFd OpenPathOnly(int at, const char* name)
{
    return platform::UniqueFd(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `fd` is a folder (errno set when not). Whether the reader may search it the
// kernel decides when the next component is opened from it.
bool IsFolder(int fd, struct stat& status)
{
    if (::fstat(fd, &status) != 0)
        return false;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// Whether the reader would follow the link `link` found in `folder`: as the kernel's
// protected_symlinks, a link in a sticky folder that others may write is followed only
// when it is the reader's or the folder owner's.
bool ReaderMayFollow(const struct stat& folder, const struct stat& link, const FileReader& reader)
{
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return reader.uid == 0 || !shared || link.st_uid == reader.uid || link.st_uid == folder.st_uid;
}

// The file `name` of `folder` for reading, when it is a regular file and no kernel
// state. Judged before it is opened for reading (a device is never opened), then
// opened as that same file, the kernel judging the reader's right to read it: never
// through a link, and non-blocking, so that a FIFO put there meanwhile cannot hold the
// caller in open().
platform::UniqueFd OpenCheckedFile(int folder, const std::string& name)
{
    const platform::UniqueFd judged = OpenPathOnly(folder, name.c_str());
    struct stat status {};
    if (!judged || ::fstat(judged.get(), &status) != 0)
        return {};
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISLNK(status.st_mode) ? ELOOP : EINVAL;  // devices and FIFOs never end or start
        return {};
    }
    if (IsKernelStateFileSystem(judged.get())) {
        errno = EACCES;
        return {};
    }
    platform::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0)
        return {};
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        errno = EAGAIN;  // replaced in between
        return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return fd;
}

} // namespace

FileReader FileReaderOf(const PeerCredentials& peer)
{
    return FileReader{peer.uid, peer.gid, PeerGroups(peer)};
}

namespace {

// The walk, on a thread with the reader's file-system identity.
platform::UniqueFd WalkToFile(const std::string& path, const FileReader& reader)
{
    if (path.empty()) {
        errno = ENOENT;
        return {};
    }
    // One component at a time from a folder already checked, so that nothing renamed or
    // relinked on the way can lead the walk anywhere the reader could not go itself.
    std::deque<std::string> rest;
    PushComponents(path, rest);
    platform::UniqueFd folder = OpenPathOnly(AT_FDCWD, path.front() == '/' ? "/" : ".");
    if (!folder)
        return {};
    int links = 0;
    for (;;) {
        struct stat folderStatus {};
        if (!IsFolder(folder.get(), folderStatus))
            return {};
        if (rest.empty()) {
            errno = EINVAL;  // the path names a folder
            return {};
        }
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (rest.empty())
            return OpenCheckedFile(folder.get(), name);
        platform::UniqueFd next = OpenPathOnly(folder.get(), name.c_str());
        if (!next)
            return {};
        struct stat status {};
        if (::fstat(next.get(), &status) != 0)
            return {};
        if (!S_ISLNK(status.st_mode)) {
            folder = std::move(next);
            continue;
        }
        // A link on the way: its target is walked the same way, from the root or from
        // the folder holding the link.
        if (++links > kMaxSymlinks) {
            errno = ELOOP;
            return {};
        }
        if (!ReaderMayFollow(folderStatus, status, reader)) {
            errno = EACCES;
            return {};
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            errno = length < 0 ? errno : ENAMETOOLONG;
            return {};
        }
        target.resize(static_cast<std::size_t>(length));
        PushComponents(target, rest);
        if (target.front() == '/') {
            folder = OpenPathOnly(AT_FDCWD, "/");
            if (!folder)
                return {};
        }
    }
}

} // namespace

platform::UniqueFd OpenFileForReader(const std::string& path, const FileReader& reader)
{
    platform::UniqueFd fd;
    int walkError = 0;
    const int error = platform::RunWithFileIdentity(reader, [&] {
        fd = WalkToFile(path, reader);
        walkError = errno;
    });
    if (error != 0) {
        errno = error;
        return {};
    }
    errno = fd ? 0 : walkError;
    return fd;
}

std::string PathOfDescriptor(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
