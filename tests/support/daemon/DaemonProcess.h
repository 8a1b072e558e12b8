// The real pellorad started by a test, inside tests/support/sandbox (it binds its
// fixed socket path and posts its notification there). Its standard output and error
// are collected while it runs; the log reaches standard error through LOG_PERROR.
#pragma once

#include "tests/support/testutil/Spawn.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

// The built daemon of this build tree.
std::string DaemonBinaryPath();

// A user and groups to run a process as.
using Identity = testutil::Identity;
// The identity of the "nobody" user without supplementary groups.
Identity NobodyIdentity();

struct DaemonOptions {
    std::string binary = DaemonBinaryPath();
    std::vector<std::string> arguments;    // argv[1...]
    std::vector<std::string> environment;  // "NAME=value", added to the test's own
    std::optional<Identity> runAs;         // none: as the test (root)
    // Listening sockets handed over as systemd does: descriptors from 3 up, with
    // LISTEN_FDS and LISTEN_PID. The test keeps its own copies.
    std::vector<int> passedSockets;
};

class DaemonProcess {
public:
    // Starts the daemon; throws std::runtime_error when it cannot be started.
    explicit DaemonProcess(DaemonOptions options = {});
    // Kills the daemon if it still runs, and reaps it.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber) const;

    // Waits until the daemon accepts connections on its socket.
    bool waitForSocket(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until standard error holds `text` at least `count` times after `from`.
    bool waitForLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::size_t count = 1, std::size_t from = 0) const;
    // Everything written to standard error (standard output) so far.
    std::string log() const;
    std::string standardOutput() const;
    std::size_t logSize() const;
    std::size_t countInLog(std::string_view text, std::size_t from = 0) const;

    // SIGQUIT, and the state dump it writes (ended by a SIGHUP line that follows it).
    std::string stateDump(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The exit status (128 + signal when a signal ended it), or none on time-out. Once it
    // has exited, everything it wrote has been collected.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // SIGINT and the exit status: the daemon's own shutdown (in sanitizer builds with
    // its leak check).
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True when standard error holds no sanitizer report.
    bool sanitizerClean() const;

private:
    void readOutput(int outFD, int errFD);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool stopReading_ = false;
    bool outputClosed_ = false;  // both pipes reached their end
    std::thread reader_;
};

} // namespace testsupport
