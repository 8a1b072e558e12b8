#include "pellorad/pellorad/Clients/PeerFileAccess.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "pellorad/pellorad/Clients/PeerCredentials.h"

namespace {

// The folders a path passes through, as written: "/a/b/c" gives "/", "/a", "/a/b";
// "a/b" gives ".", "a".
std::vector<std::string> FoldersOnTheWay(const std::string& path)
{
    std::vector<std::string> folders;
    folders.push_back(!path.empty() && path.front() == '/' ? "/" : ".");
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (path[slash - 1] != '/')
            folders.push_back(path.substr(0, slash));
    }
    return folders;
}

} // namespace

FileReader FileReaderOf(const PeerCredentials& peer)
{
    return FileReader{peer.uid, PeerGroups(peer)};
}

bool ModeGrants(const struct stat& status, const FileReader& reader, int want)
{
    if (reader.uid == 0)
        return true;
    mode_t owner = S_IRUSR, group = S_IRGRP, other = S_IROTH;
    if (want == W_OK) {
        owner = S_IWUSR, group = S_IWGRP, other = S_IWOTH;
    } else if (want == X_OK) {
        owner = S_IXUSR, group = S_IXGRP, other = S_IXOTH;
    }
    // The first class that matches decides, as the kernel does: an owner whose own bits
    // deny is denied even when the group's or others' bits would allow.
    if (status.st_uid == reader.uid)
        return (status.st_mode & owner) != 0;
    if (std::find(reader.groups.begin(), reader.groups.end(), status.st_gid) != reader.groups.end())
        return (status.st_mode & group) != 0;
    return (status.st_mode & other) != 0;
}

platform::UniqueFd OpenFileForReader(const std::string& path, const FileReader& reader)
{
    if (path.empty()) {
        errno = ENOENT;
        return {};
    }
    // Non-blocking, so that a FIFO cannot hold the caller in open().
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return {};
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return {};
    // Devices and FIFOs would never end or never start.
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return {};
    }
    if (!ModeGrants(status, reader, R_OK)) {
        errno = EACCES;
        return {};
    }
    // A readable file inside a folder the reader cannot enter is not readable to it.
    for (const std::string& folder : FoldersOnTheWay(path)) {
        struct stat folderStatus {};
        if (::stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) ||
            !ModeGrants(folderStatus, reader, X_OK)) {
            errno = EACCES;
            return {};
        }
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {};
    return fd;
}

std::string PathOfDescriptor(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}
