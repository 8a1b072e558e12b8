/*
 * Opens listening sockets on numeric addresses and provides the self-pipe that lets another thread
 * interrupt a poll. Failures while setting up either one are thrown with the system's error text;
 * waking and draining report nothing.
 */
#include "tests/support/printers/TcpListener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

TcpListener ListenTcp(const std::string& address, std::uint16_t port, int backlog)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric-only flags keep name lookups out of it: a host name fails here instead of being
    // resolved.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw std::runtime_error("cannot resolve " + address + ": " + gai_strerror(rc));

    TcpListener listener;
    platform::UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    // The chain stops at the first failing call, so errno still describes that call. SO_REUSEADDR
    // has to precede bind to let a fixed port be reused while old connections linger in TIME_WAIT.
    const bool ok = fd && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0
        && bind(fd.get(), found->ai_addr, found->ai_addrlen) == 0 && listen(fd.get(), backlog) == 0;
    // Saved before freeaddrinfo, which may change errno.
    const int error = errno;
    freeaddrinfo(found);
    if (!ok)
        throw std::runtime_error("cannot listen on " + address + ":" + service + ": " + strerror(error));

    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    // With port 0 the system chooses the port at bind time, so the real number has to be read
    // back.
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throw std::runtime_error(std::string("getsockname: ") + strerror(errno));
    listener.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listener.fd = std::move(fd);
    return listener;
}

WakePipe::WakePipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    read_.reset(fds[0]);
    write_.reset(fds[1]);
}

void WakePipe::wake() const
{
    const char byte = 1;
    // The result can be ignored when the pipe is full: the write fails without blocking, and the
    // read end is already readable.
    [[maybe_unused]] const ssize_t n = write(write_.get(), &byte, 1);
}

void WakePipe::drain() const
{
    char buffer[64];
    // Ends when the empty pipe returns EAGAIN; without O_NONBLOCK this loop would block.
    while (read(read_.get(), buffer, sizeof buffer) > 0) {
    }
}

} // namespace testsupport
