// A raw TCP printer (port 9100 style) inside the test process: stores the bytes of every
// connection it accepts.
#pragma once

#include "tests/support/printers/TcpListener.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RawReceiver {
public:
    // Listens on a numeric address; port 0 picks a free one (see port()).
    explicit RawReceiver(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
    ~RawReceiver();
    RawReceiver(const RawReceiver&) = delete;
    RawReceiver& operator=(const RawReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }

    // Connections accepted from now on stay open but are not read (a stalled printer)
    // until release(), which also reads the ones held so far.
    void hold();
    void release();

    // Waits until `count` connections were accepted, or have ended (the sender closed).
    bool waitForAccepted(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForClosed(std::size_t count, std::chrono::milliseconds timeout) const;

    // A scripted printer: once the bytes received on a connection contain `trigger`,
    // `reply` is written back on it (once per connection, in the order answers were
    // added). Set before the sender connects.
    void answer(const std::string& trigger, const std::string& reply);

    std::size_t acceptedCount() const;
    // Bytes received on each connection so far, in the order they were accepted.
    std::vector<std::string> received() const;
    // The bytes of the connections the sender ended in order (closed, not reset).
    std::vector<std::string> completed() const;

private:
    struct Connection {
        platform::UniqueFd fd;
        std::string bytes;
        bool held = false;
        bool closed = false;
        bool ended = false;  // closed by the sender (not reset)
        std::vector<bool> answered;
    };
    struct Answer {
        std::string trigger;
        std::string reply;
    };

    void sendAnswers(Connection& connection);

    void run();
    bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& done) const;

    TcpListener listener_;
    std::uint16_t port_ = 0;
    WakePipe wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Answer> answers_;
    bool holding_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace testsupport
