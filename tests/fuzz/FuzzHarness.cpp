/*
 * Turns fuzz input into a socket that a decoder can read, and shuts the process in before handlers
 * run. FeedStream fills a pair from SocketPair and ends its sending side, so writing and decoding
 * can happen one after the other in one thread. ConfineToSandbox checks the surroundings first,
 * then prepares the environment and installs the system call filter last, since programs can no
 * longer be started after it.
 */
#include "tests/fuzz/FuzzHarness.h"

#include "Common/Log.h"
#include "Platform/FdIo.h"
#include "tests/support/testutil/SocketPair.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <linux/audit.h>
#include <linux/magic.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <string_view>

namespace fuzz {

namespace {

// Room for the largest input any target takes in one go (a 4 MiB packet plus change).
constexpr int kStreamBuffer = 8 * 1024 * 1024;

} // namespace

void QuietLogging()
{
    InitializeLog("pellora-fuzz", -1);
}

void SocketPair(platform::UniqueFd& first, platform::UniqueFd& second)
{
    testutil::SocketPair pair;
    first = std::move(pair.ours);
    // A unix stream socket charges unread bytes to the sender's buffer, so only this writing end
    // is enlarged.
    second = std::move(pair.peer);
    // Root may lift the system's cap on the buffer; others keep what it allows.
    if (setsockopt(second.get(), SOL_SOCKET, SO_SNDBUFFORCE, &kStreamBuffer, sizeof kStreamBuffer) != 0)
        (void)setsockopt(second.get(), SOL_SOCKET, SO_SNDBUF, &kStreamBuffer, sizeof kStreamBuffer);
}

Stream FeedStream(const uint8_t* data, std::size_t size)
{
    Stream stream;
    SocketPair(stream.reader, stream.writer);
    const int writer = stream.writer.get();
    // No wait for room: once the pair is full the stream ends early, as when a peer
    // stops sending.
    platform::WriteAll(writer, data, size, &stream.fed, std::chrono::milliseconds::zero());
    shutdown(writer, SHUT_WR);
    return stream;
}

void Drain(int fd)
{
    char scratch[64 * 1024];
    for (;;) {
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        // Zero is end of stream and EAGAIN an empty queue; other errors end the loop as well.
        return;
    }
}

namespace {

// A tmpfs mounted on `path` itself (not a folder of a larger file system).
bool IsOwnTmpfs(const std::filesystem::path& path)
{
    struct stat folder {};
    struct stat parent {};
    struct statfs system {};
    // A plain folder shares its parent's device number, so /run/pellora merely created inside a
    // tmpfs /run fails here although its file system type matches.
    return stat(path.c_str(), &folder) == 0 && stat(path.parent_path().c_str(), &parent) == 0 &&
           folder.st_dev != parent.st_dev && statfs(path.c_str(), &system) == 0 &&
           system.f_type == TMPFS_MAGIC;
}

// Loopback is the only network interface.
bool OnlyLoopback()
{
    // The array ends with an entry whose index is 0; a failed listing counts as not confined.
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr)
        return false;
    bool only = true;
    for (const struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
        only = only && std::string_view(i->if_name) == "lo";
    if_freenameindex(interfaces);
    return only;
}

} // namespace

void ConfineToSandbox()
{
    const char* sandbox = std::getenv("PELLORA_SANDBOX");
    // The variable alone proves nothing, so the mounts and the network are checked too.
    const bool inside = sandbox != nullptr && std::string_view(sandbox) == "1" && IsOwnTmpfs("/var/pellora") &&
                        IsOwnTmpfs("/var/spool/pellora") && IsOwnTmpfs("/run/pellora") && OnlyLoopback();
    if (!inside) {
        std::fprintf(stderr, "This fuzz target runs the daemon's handlers: run it inside tests/support/sandbox.\n");
        std::exit(1);
    }
    // A scheduler socket that does not exist: no queue of the machine is touched.
    setenv("CUPS_SERVER", "/run/pellora/fuzz-no-cups.sock", 1);

    // Starts the symbolizer while programs may still be started.
    char frame[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", frame, sizeof frame);

#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif
    // Jump counts skip instructions: execve skips 2 and execveat skips 1, both landing on the
    // final EPERM return, while other calls fall through to ALLOW. The architecture is compared
    // first because call numbers differ between architectures.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    // An unprivileged process may install a filter only after setting no_new_privs. With flags 0
    // the filter covers the calling thread and those it starts later, so this must run before
    // other threads exist.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        std::perror("seccomp");
        std::exit(1);
    }
}

int Connect(int fd, const struct sockaddr* address, unsigned int length)
{
    if (connect(fd, address, length) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    for (;;) {
        // The socket becomes writable when the attempt ends, whether it succeeded or failed, so
        // SO_ERROR must tell which.
        pollfd entry{fd, POLLOUT, 0};
        const int ready = poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            return -1;
        if (error == 0)
            return 0;
        // SO_ERROR hands the failure back as a value, so it is copied to errno for the caller.
        errno = error;
        return -1;
    }
}

void ClearFolder(const char* path)
{
    // A folder that cannot be opened yields no entries, so the loop does nothing.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

} // namespace fuzz
