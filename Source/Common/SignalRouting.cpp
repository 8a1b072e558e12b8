#include "Common/SignalRouting.h"

#include "Common/DescriptorIO.h"
#include "Common/Log.h"
#include "Platform/RunLoop.h"
#include "Platform/Threads.h"
#include "Platform/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Installed at most once per process. The sink is read by the signal handler, hence
// atomic.
std::atomic<int> gSignalSinkFD{-1};
int gSignalSourceFD = -1;
SignalToSocketCallback gClientCallback = nullptr;
void* gClientCallbackRefCon = nullptr;

// Only async-signal-safe calls: no Log here.
[[noreturn]] void SignalHandlerFault()
{
    static const char text[] = "SignalToSocketHandler: no installation or mismatched siginfo\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    std::abort();
}

} // namespace

int IgnoreSIGPIPE()
{
    struct sigaction action {};
    if (sigaction(SIGPIPE, nullptr, &action) != 0)
        return errno;
    action.sa_handler = SIG_IGN;
    return Errno(sigaction(SIGPIPE, &action, nullptr));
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
    platform::UniqueFd sink(fds[0]);
    platform::UniqueFd source(fds[1]);
    if (const int err = SetNonBlocking(sink.get()))
        return err;

    gClientCallback = callback;
    gClientCallbackRefCon = refCon;
    gSignalSourceFD = source.get();
    try {
        runLoop.addReader(source.get(), [] { SignalCFSocketCallback(); });
    } catch (const std::exception&) {
        gClientCallback = nullptr;
        gClientCallbackRefCon = nullptr;
        gSignalSourceFD = -1;
        return EINVAL;
    }
    // The pair lives as long as the process.
    source.release();
    gSignalSinkFD = sink.release();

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
