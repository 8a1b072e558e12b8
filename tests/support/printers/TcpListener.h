// Listening TCP sockets and wake-up pipes for the test printers.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/UniqueFd.h"

namespace testsupport {

// A listening TCP socket on a numeric address ("127.0.0.1", "::1"); port 0 picks a free
// one. Throws std::runtime_error on failure.
struct TcpListener {
    platform::UniqueFd fd;
    std::uint16_t port = 0;
};
TcpListener ListenTcp(const std::string& address, std::uint16_t port, int backlog = 16);

// A pipe whose read end wakes a poll loop.
class WakePipe {
public:
    WakePipe();
    int readFd() const { return read_.get(); }
    void wake() const;
    void drain() const;

private:
    platform::UniqueFd read_;
    platform::UniqueFd write_;
};

} // namespace testsupport
