// Listening TCP sockets and descriptor ownership for the test printers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace testsupport {

// Owns one descriptor.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A listening TCP socket on a numeric address ("127.0.0.1", "::1"); port 0 picks a free
// one. Throws std::runtime_error on failure.
struct TcpListener {
    OwnedFd fd;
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
    OwnedFd read_;
    OwnedFd write_;
};

} // namespace testsupport
