#include "Common/misc.h"

#include "Common/Log.h"
#include "Platform/RunLoop.h"
#include "Platform/Threads.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Signal routing, installed at most once per process. The sink is read by the signal
// handler, hence atomic.
std::atomic<int> gSignalSinkFD{-1};
int gSignalSourceFD = -1;
SignalToSocketCallback gClientCallback = nullptr;
void* gClientCallbackRefCon = nullptr;

// The size of the socket address path field the daemon's path must fit (with its NUL)
// on every platform of the product.
constexpr std::size_t kMaxSocketPath = 104;

void CloseOnce(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Only async-signal-safe calls: no Log here.
[[noreturn]] void SignalHandlerFault()
{
    static const char text[] = "SignalToSocketHandler: no installation or mismatched siginfo\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    std::abort();
}

} // namespace

int Errno(long result)
{
    return result < 0 ? errno : 0;
}

int IgnoreSIGPIPE()
{
    struct sigaction action {};
    if (sigaction(SIGPIPE, nullptr, &action) != 0)
        return errno;
    action.sa_handler = SIG_IGN;
    return Errno(sigaction(SIGPIPE, &action, nullptr));
}

int SetNonBlocking(int fd)
{
    PELLORA_CHECK(fd >= 0);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    return Errno(fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

int InstallSignalToSocket(const sigset_t* sigSet, platform::RunLoop& runLoop, SignalToSocketCallback callback,
                          void* refCon)
{
    PELLORA_CHECK(sigSet != nullptr);
    PELLORA_CHECK(callback != nullptr);
    PELLORA_CHECK(gSignalSinkFD == -1 && gSignalSourceFD == -1 && gClientCallback == nullptr);

    // Close-on-exec: programs the daemon starts must not be able to feed it signals.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return errno;
    int sink = fds[0];
    int source = fds[1];

    auto undo = [&] {
        gClientCallback = nullptr;
        gClientCallbackRefCon = nullptr;
        gSignalSourceFD = -1;
        gSignalSinkFD = -1;
        CloseOnce(source);
        CloseOnce(sink);
    };

    if (const int err = SetNonBlocking(sink)) {
        undo();
        return err;
    }

    gClientCallback = callback;
    gClientCallbackRefCon = refCon;
    gSignalSourceFD = source;
    try {
        runLoop.addReader(source, [] { SignalCFSocketCallback(); });
    } catch (const std::exception&) {
        undo();
        return EINVAL;
    }
    gSignalSinkFD = sink;

    // Worker threads started from now on keep these signals blocked, so they land on
    // the run loop's thread and never interrupt a worker's blocking call.
    platform::SetRoutedSignals(*sigSet);

    struct sigaction action {};
    action.sa_sigaction = SignalToSocketHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (sigismember(sigSet, signalNumber) == 1)
            PELLORA_CHECK(sigaction(signalNumber, &action, nullptr) == 0);
    }
    return 0;
}

void SignalToSocketHandler(int signalNumber, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    const int sink = gSignalSinkFD.load();
    if (sink < 0 || info == nullptr || info->si_signo != signalNumber)
        SignalHandlerFault();
    // One record per send: a unix stream socket queues a write this small whole or not
    // at all. When the pair is full (a burst nobody has read yet) the record is dropped:
    // the handler must never block or fail.
    [[maybe_unused]] const ssize_t sent = send(sink, info, sizeof *info, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = savedErrno;
}

void SignalCFSocketCallback()
{
    PELLORA_CHECK(gSignalSourceFD >= 0 && gClientCallback != nullptr);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int err = Read(gSignalSourceFD, &info, sizeof info, nullptr);
    PELLORA_CHECK(err == 0);
    gClientCallback(&info, gClientCallbackRefCon);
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

int Read(int fd, void* buffer, std::size_t length, std::size_t* bytesRead)
{
    PELLORA_CHECK(fd >= 0);
    PELLORA_CHECK(buffer != nullptr || length == 0);
    std::size_t done = 0;
    int err = 0;
    while (done < length) {
        const ssize_t n = read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            err = EPIPE;
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (bytesRead)
        *bytesRead = done;
    return err;
}

int Write(int fd, const void* buffer, std::size_t length, std::size_t* bytesWritten)
{
    PELLORA_CHECK(fd >= 0);
    PELLORA_CHECK(buffer != nullptr || length == 0);
    std::size_t done = 0;
    int err = 0;
    bool socket = true;
    while (done < length) {
        const char* from = static_cast<const char*>(buffer) + done;
        const std::size_t rest = length - done;
        const ssize_t n = socket ? send(fd, from, rest, MSG_NOSIGNAL) : write(fd, from, rest);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Nothing written for a non-empty request: report it instead of spinning.
            err = EIO;
            break;
        } else if (errno == ENOTSOCK && socket) {
            socket = false; // a pipe or file
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (bytesWritten)
        *bytesWritten = done;
    return err;
}
