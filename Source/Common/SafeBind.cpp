#include "Common/SafeBind.h"

#include "Common/Log.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The size of the socket address path field the daemon's path must fit (with its NUL)
// on every platform of the product.
constexpr std::size_t kMaxSocketPath = 104;

// Swaps tried before giving up: each one loses only to a user who makes or removes the
// folder between two calls.
constexpr int kClaimRounds = 256;

// Names tried for the entry moved aside.
constexpr int kAsideRounds = 8;

// The entry at `taken`, which held `folder` until ours replaced it, goes under a fresh
// name beside it.
void MoveAside(const std::string& taken, const std::string& folder)
{
    struct stat status {};
    if (::lstat(taken.c_str(), &status) != 0)
        return; // its owner took it away meanwhile
    std::random_device random;
    for (int round = 0; round < kAsideRounds; ++round) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", random());
        const std::string aside = folder + ".moved-" + suffix;
        if (::renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            Log(kLogWarning, "The socket folder %s belonged to uid %u: moved aside to %s.", folder.c_str(),
                static_cast<unsigned>(status.st_uid), aside.c_str());
            return;
        }
        if (errno == ENOENT)
            return;
        if (errno != EEXIST)
            break;
    }
    Log(kLogError, "Could not move %s of uid %u aside: %s.", folder.c_str(), static_cast<unsigned>(status.st_uid),
        std::strerror(errno));
}

} // namespace

void ClaimSocketFolder(const char* path)
{
    PELLORA_CHECK(path != nullptr);
    std::string folder = path;
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    folder.resize(slash);
    const std::string grandparent = folder.substr(0, folder.rfind('/'));
    struct stat status {};
    if (::stat(grandparent.empty() ? "/" : grandparent.c_str(), &status) != 0 || !(status.st_mode & S_ISVTX) ||
        status.st_uid != 0)
        return;
    const uid_t self = ::geteuid();
    if (::lstat(folder.c_str(), &status) == 0 && status.st_uid == self)
        return;

    // mkdtemp makes it 0700 and ours; nobody else can touch it in the sticky folder.
    std::string own = folder + ".new-XXXXXX";
    if (::mkdtemp(own.data()) == nullptr)
        return;
    if (::chmod(own.c_str(), 0755) != 0) {
        ::rmdir(own.c_str());
        return;
    }
    for (int round = 0; round < kClaimRounds; ++round) {
        if (::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0)
            return;
        if (errno != EEXIST)
            break;
        if (::lstat(folder.c_str(), &status) != 0)
            continue; // removed again: try the plain rename once more
        if (status.st_uid == self)
            break;
        if (::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
            // Ours is in place; the other entry now has the private name.
            MoveAside(own, folder);
            return;
        }
        if (errno == ENOENT)
            continue;
        Log(kLogError, "Could not move %s of uid %u aside: %s.", folder.c_str(), static_cast<unsigned>(status.st_uid),
            std::strerror(errno));
        break;
    }
    ::rmdir(own.c_str());
}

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

bool IsSafeBoundSocket(const char* path)
{
    PELLORA_CHECK(path != nullptr);
    const std::string socketPath = path;
    const auto slash = socketPath.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    const std::string parent = socketPath.substr(0, slash);
    const auto slash2 = parent.rfind('/');
    const std::string grandparent = slash2 == std::string::npos || slash2 == 0 ? "/" : parent.substr(0, slash2);
    const uid_t self = geteuid();
    struct stat info {};
    if (stat(grandparent.c_str(), &info) != 0 || !(info.st_mode & S_ISVTX) || info.st_uid != 0)
        return false;
    if (lstat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != self ||
        (info.st_mode & 0777) != 0755)
        return false;
    return lstat(path, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == self;
}
