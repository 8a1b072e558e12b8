// Signals delivered to a run loop's thread instead of interrupting whatever runs when
// they arrive. Functions return 0 or an errno value; broken preconditions (null
// pointers, a second installation) abort the process.
#pragma once

#include <csignal>

namespace platform {
class RunLoop;
}

// Sets SIGPIPE's handler to "ignore", keeping its mask and flags.
int IgnoreSIGPIPE();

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
