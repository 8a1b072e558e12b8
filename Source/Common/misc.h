// Socket and signal utilities shared by every program. Functions return 0 or an errno
// value; broken preconditions (null pointers, negative descriptors, a second signal
// installation) abort the process.
#pragma once

#include <csignal>
#include <cstddef>

namespace platform {
class RunLoop;
}

// The current errno when a system call's result is negative, else 0.
int Errno(long result);

// Sets SIGPIPE's handler to "ignore", keeping its mask and flags.
int IgnoreSIGPIPE();

// Adds O_NONBLOCK to the descriptor's status flags.
int SetNonBlocking(int fd);

// Receives one routed signal on the run loop's thread.
using SignalToSocketCallback = void (*)(const siginfo_t* info, void* refCon);

// Delivers every signal of `sigSet` as callback(&siginfo, refCon) on the thread of
// `runLoop`, through a socket pair whose read end the loop watches. Worker threads
// started afterwards with platform::StartWorkerThread block these signals. Once per
// process, before the loop runs, on the loop's thread. A failure leaves nothing
// installed.
int InstallSignalToSocket(const sigset_t* sigSet, platform::RunLoop& runLoop, SignalToSocketCallback callback,
                          void* refCon);

// The installed handler: queues the siginfo_t on the socket pair and nothing else.
void SignalToSocketHandler(int signalNumber, siginfo_t* info, void* context);

// The run loop's reader of the socket pair: takes one queued siginfo_t and calls the
// callback; further queued records raise further calls.
void SignalCFSocketCallback();

// Binds the unix stream socket `fd` to `path` (shorter than 104 bytes) only when the
// parent folder is ours, a real 0755 directory, inside a sticky root-owned folder; the
// parent is created when missing. The socket file is made 0777.
int SafeBindUnixDomainSocket(int fd, const char* path);

// Reads exactly `length` bytes: 0, 32 (EPIPE) at end of file, or read's errno. EINTR is
// retried. `bytesRead`, when given, receives the count read, also on failure.
int Read(int fd, void* buffer, std::size_t length, std::size_t* bytesRead);

// Writes exactly `length` bytes; same conventions. Sockets never raise SIGPIPE here:
// a closed peer gives 32 (EPIPE).
int Write(int fd, const void* buffer, std::size_t length, std::size_t* bytesWritten);
