#include "Common/SafeBind.h"

#include "Common/Log.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The size of the socket address path field the daemon's path must fit (with its NUL)
// on every platform of the product.
constexpr std::size_t kMaxSocketPath = 104;

} // namespace

int SafeBindUnixDomainSocket(int fd, const char* path)
{
    PELLORA_CHECK(fd >= 0);
    PELLORA_CHECK(path != nullptr);

    const std::size_t length = std::strlen(path);
    if (length >= kMaxSocketPath)
        return EINVAL;

    std::string parent;
    std::string grandparent;
    try {
        parent = path;
        const auto slash = parent.rfind('/');
        if (slash == std::string::npos) {
            Log(kLogInfo, "Can't get parent for path (%s).", path);
            return EINVAL;
        }
        parent.resize(slash);

        grandparent = parent;
        const auto slash2 = grandparent.rfind('/');
        if (slash2 == std::string::npos) {
            Log(kLogInfo, "Can't get grandparent for path (%s).", path);
            return EINVAL;
        }
        grandparent.resize(slash2);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }

    struct stat info {};
    if (stat(grandparent.c_str(), &info) != 0)
        return errno;
    if (!(info.st_mode & S_ISVTX) || info.st_uid != 0) {
        Log(kLogInfo, "Grandparent directory (%s) is not a sticky root-owned directory.", grandparent.c_str());
        return EINVAL;
    }

    if (mkdir(parent.c_str(), 0755) == 0) {
        // mkdir applies the process umask; the folder must be exactly 0755.
        if (chmod(parent.c_str(), 0755) != 0)
            return errno;
    } else if (errno != EEXIST) {
        return errno;
    }
    // lstat: others can create entries in the sticky grandparent, and a symbolic link
    // there must not lead the bind elsewhere.
    if (lstat(parent.c_str(), &info) != 0)
        return errno;
    if (info.st_uid != geteuid()) {
        Log(kLogInfo, "Parent (%s) is not owned by us.", parent.c_str());
        return EINVAL;
    }
    if (!S_ISDIR(info.st_mode)) {
        Log(kLogInfo, "Parent (%s) is not a directory.", parent.c_str());
        return EINVAL;
    }
    if ((info.st_mode & 0777) != 0755) {
        Log(kLogInfo, "Parent (%s) has wrong permissions.", parent.c_str());
        return EINVAL;
    }

    unlink(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1)) != 0)
        return errno;
    // Every local client may connect (the peer checks decide what it may do); chmod
    // rather than a umask change, which would affect the whole process.
    if (chmod(path, 0777) != 0) {
        const int err = errno;
        unlink(path);
        return err;
    }
    return 0;
}
