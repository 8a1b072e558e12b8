// Printers for the benchmarks, inside the benchmark process on loopback: they take every
// byte and keep none, so a big job costs the receiver nothing but the reading.
#pragma once

#include "bench/Harness.h"
#include "tests/support/printers/TcpListener.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// What one connection delivered.
struct ReceivedJob {
    std::uint64_t bytes = 0;      // raw: every byte; line printer: the data file's
    Clock::time_point lastByte{};  // the last data byte arrived
    Clock::time_point ended{};     // the sender closed the connection
};

// A raw (port 9100 style) printer on 127.0.0.1 that reads every connection to its end
// and counts the bytes. One thread serves any number of connections at once.
class DiscardReceiver {
public:
    DiscardReceiver();
    ~DiscardReceiver();
    DiscardReceiver(const DiscardReceiver&) = delete;
    DiscardReceiver& operator=(const DiscardReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // Connections ended so far.
    std::size_t endedCount() const;
    // Waits until `count` connections have ended in all and returns them in the order
    // they ended; throws BenchError on time-out.
    std::vector<ReceivedJob> waitForEnded(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();

    testsupport::TcpListener listener_;
    std::uint16_t port_ = 0;
    testsupport::WakePipe wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedJob> ended_;
    bool stopping_ = false;
    std::thread thread_;
};

// The least a line-printer daemon (RFC 1179) must do to take a job: answer 0 to the
// receive-job command and to each subcommand, read the control file and the data file
// (discarding the data, counting it) with their NULs. One connection at a time.
class LpdReceiver {
public:
    LpdReceiver();
    ~LpdReceiver();
    LpdReceiver(const LpdReceiver&) = delete;
    LpdReceiver& operator=(const LpdReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // As DiscardReceiver's; `bytes` counts the data files' bytes only.
    std::vector<ReceivedJob> waitForEnded(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();
    // Serves one connection to its end; false when it broke the protocol.
    bool serve(int fd, ReceivedJob& job);

    testsupport::TcpListener listener_;
    std::uint16_t port_ = 0;
    testsupport::WakePipe wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedJob> ended_;
    std::size_t broken_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A connected TCP socket to 127.0.0.1:port (blocking); throws BenchError.
platform::UniqueFd ConnectLoopback(std::uint16_t port);

// Writes every byte (blocking socket or file); throws BenchError.
void WriteAll(int fd, const void* bytes, std::size_t size);

} // namespace bench
