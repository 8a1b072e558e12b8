// The socket of CTrans: connecting (with name resolution and the connect
// time-out), listening and accepting, and the byte reads and writes with their
// time-outs and the exchange's deadline.
#include "common/trans/CTQPCommClass/CTrans.h"

#include "common/trans/CTQPCommClass/PlatformShims.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trans {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// m_outgoing takes the result of the connect attempt, so a failed attempt also clears a true left
// by an earlier connection.
bool CTrans::openConnection(int timeoutSeconds, const StatusCallback& callback)
{
    m_outgoing = iSocketConnect(timeoutSeconds, callback);
    return m_outgoing;
}

bool CTrans::closeConnection(uint8_t)
{
    iSocketDisconnect();
    return true;
}

// The data time-out is what iGetSomeData falls back on when given a negative time-out, and what
// iSendData allows for each wait on a full send buffer.
void CTrans::setReadTimeouts(int headerMilliseconds, int dataMilliseconds)
{
    m_headerTimeoutMs = headerMilliseconds;
    m_dataTimeoutMs = dataMilliseconds;
}

// The deadline is a fixed point in time that waitFor applies on top of its own time-out. With a 30
// s data time-out and a deadline 4 s away, a wait ends after 4 s. Unlike the time-outs, it is not
// renewed when bytes arrive.
void CTrans::setDeadline(std::chrono::steady_clock::time_point deadline)
{
    m_deadline = deadline;
}

// Measuring starts at this call, because the new watch gets the current time. Passing an empty
// rate switches the check off, and iGetSomeData then waits out its time-out in one piece.
void CTrans::setMinimumRate(std::optional<MinimumRate> rate)
{
    m_rateWatch.reset();
    if (rate)
        m_rateWatch.emplace(std::move(*rate), Clock::now());
}

// Answers at once, since poll gets a zero time-out, and takes nothing from the stream. A failed
// poll counts as "not gone"; a missing socket counts as gone.
bool CTrans::peerHasGone() const
{
    if (m_socket < 0)
        return true;
    pollfd entry{m_socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0)
        return false;
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return true;
    // POLLIN alone only says that bytes are waiting, so without the peer's half-close it is still
    // there.
    if ((entry.revents & POLLRDHUP) == 0)
        return false;
    // Closed for sending: gone unless something it sent is still to be read.
    char byte = 0;
    // Peeking leaves the byte for the next real read. Only 0, the end of the stream, means gone:
    // an unread byte gives 1 and an error gives -1, both answered with false.
    return ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Reads and discards what the peer still sends until it closes or the limit passes, so call it
// only when no further input matters. True means closed or failed, false means that the limit, or
// the exchange's deadline inside waitFor, came first.
bool CTrans::awaitPeerClose(std::chrono::milliseconds limit) const
{
    if (m_socket < 0)
        return true;
    const auto end = Clock::now() + limit;
    for (;;) {
        // Rounding up makes a count of 0 mean that the limit has really passed; rounding down
        // would already give 0 with 0.4 ms left.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || waitFor(POLLIN | POLLRDHUP, static_cast<int>(left.count())) <= 0)
            return false;
        char dropped[512];
        // Unread bytes would hide the end of the stream behind them, so they are drained in pieces
        // of up to 512. EAGAIN and EINTR only mean another round; other errors count as a closed
        // connection.
        const ssize_t got = ::recv(m_socket, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

// ---- connecting ----

bool CTrans::resolveDNSl(const std::string& host, void* address, const StatusCallback& callback)
{
    if (host.empty()) {
        reportStatus(callback, "resolveDNSl unable to resolve empty string", 0, kStatusException);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // The code reported here is getaddrinfo's own return value, which is not an errno.
        reportStatus(callback, "resolveDNSl getaddrinfo failed (" + host + ")", static_cast<unsigned int>(rc),
               kStatusFailure);
        if (found != nullptr)
            ::freeaddrinfo(found);
        return false;
    }
    std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, sizeof(in_addr));
    ::freeaddrinfo(found);
    return true;
}

// Gives up a half-made connection. Setting m_socket to -1 matters as much as closing it, because
// the other methods take a negative value as "no connection" and the number may soon belong to
// another descriptor.
void CTrans::failConnect()
{
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_socket = -1;
}

bool CTrans::iSocketConnect(int timeoutSeconds, const StatusCallback& callback)
{
    // A reconnect must not leak the earlier descriptor.
    iSocketDisconnect();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reportStatus(callback, "CTrans::iSocketConnect socket()", WSAGetLastError(), kStatusException);
        return false;
    }
    // Stored before the connection exists so that failConnect can close it from the error paths
    // below.
    m_socket = fd;

    // The local address is a preference: if it does not parse or cannot be bound, connecting goes
    // on from an address the system picks. Port 0 leaves the local port to the system as well.
    if (!m_localAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = 0;
        if (::inet_pton(AF_INET, m_localAddress.c_str(), &local.sin_addr) == 1)
            (void)::bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    }

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(m_port);
    // A dotted address is used as it stands; the resolver is asked only when inet_pton cannot
    // parse the host.
    if (::inet_pton(AF_INET, m_host.c_str(), &target.sin_addr) != 1 &&
        !resolveDNSl(m_host, &target.sin_addr, callback)) {
        reportStatus(callback, "CTrans::iSocketConnect resolveDNSl failed (" + m_host + ")", 0, kStatusFailure);
        return false;
    }

    // A blocking connect would wait as long as the system likes. Non-blocking, it returns at once
    // and the poll below enforces the caller's time-out.
    unsigned long nonBlocking = 1;
    if (ioctlsocket(m_socket, FIONBIO, &nonBlocking) != 0)
        return false;

    // A connect that succeeds immediately skips this whole block and goes straight on to restoring
    // blocking mode.
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        // Saved first because building and reporting the status may change errno. EINTR is no
        // failure here: the connection attempt carries on in the background, just as with
        // EINPROGRESS.
        const int error = errno;
        if (error != EINPROGRESS && error != EINTR) {
            reportStatus(callback, "CTrans::iSocketConnect connect failed (" + m_host + ")",
                   static_cast<unsigned int>(error), kStatusFailure);
            failConnect();
            return false;
        }

        // Zero and negative time-outs select the default, so there is no way to ask for an endless
        // wait.
        const int seconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultConnectTimeoutSeconds;
        pollfd entry{m_socket, POLLOUT | POLLPRI, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int ready;
        for (;;) {
            // The time left is worked out afresh after each signal. Interrupted 3 s into a 10 s
            // limit, the next poll gets about 7000 ms instead of another 10000.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The lower bound of 0 is essential: poll takes a negative time-out as "wait for
            // ever".
            ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            break;
        }
        if (ready < 0) {
            reportStatus(callback, "CTrans::iSocketConnect select failed (" + m_host + ")", WSAGetLastError(),
                   kStatusFailure);
            failConnect();
            return false;
        }
        if (ready == 0) {
            reportStatus(callback, "CTrans::iSocketConnect select timeout (" + m_host + ")", WSAGetLastError(),
                   kStatusFailure);
            failConnect();
            return false;
        }
        // select() counts an error or hang-up as writable; its exception set is
        // out-of-band data.
        if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            reportStatus(callback, "CTrans::iSocketConnect FD_ISSET writefds failed (" + m_host + ")", 0,
                   kStatusFailure);
            failConnect();
            return false;
        }
        if ((entry.revents & POLLPRI) != 0) {
            reportStatus(callback, "CTrans::iSocketConnect FD_ISSET Err (" + m_host + ")", 0, kStatusFailure);
            failConnect();
            return false;
        }
        // Being writable only says that the attempt is over. SO_ERROR tells how it ended, with 0
        // for connected.
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            pending = errno;
        // A refused connection and one that timed out in the network return false without a status
        // report; other errors are reported below.
        if (pending == ETIMEDOUT || pending == ECONNREFUSED) {
            failConnect();
            return false;
        }
        if (pending != 0) {
            reportStatus(callback, "CTrans::iSocketConnect connect failed (" + m_host + ")",
                   static_cast<unsigned int>(pending), kStatusFailure);
            failConnect();
            return false;
        }
    }

    // Blocking mode is restored, yet iGetSomeData and iSendData do not block in recv or send, as
    // they pass MSG_DONTWAIT and wait in waitFor.
    unsigned long blocking = 0;
    if (ioctlsocket(m_socket, FIONBIO, &blocking) != 0) {
        failConnect();
        return false;
    }
    return true;
}

// May be called without a connection, which is why connecting and listening both start with it. It
// closes a listening socket just as it does a connected one.
void CTrans::iSocketDisconnect()
{
    if (m_socket < 0)
        return;
    unsigned long blocking = 0;
    ioctlsocket(m_socket, FIONBIO, &blocking);
    // Neither call is retried: a failed shutdown does not heal, and a descriptor
    // is released by its first close whatever close reports.
    ::shutdown(m_socket, SHUT_RD);
    ::close(m_socket);
    m_socket = -1;
}

// Gives an empty string instead of an error when there is no socket, no connected peer or a peer
// that is not IPv4.
std::string CTrans::getConnectedPeerIP() const
{
    if (m_socket < 0)
        return "";
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(&peer);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) == nullptr)
        return "";
    return text;
}

std::string CTrans::getConnectedPeerHostname() const
{
    throw "Not yet implemented";
}

// ---- listening ----

int CTrans::createListener(uint16_t port, uint8_t flag)
{
    return createListener("0.0.0.0", port, flag, "");
}

// Returns 0 when listening, 1 if no socket could be made, 2 if the address does not parse or
// cannot be bound, and 3 if listen fails. The error text is replaced and the earlier socket closed
// before any of these steps, so a failure leaves the object without a socket.
int CTrans::createListener(const std::string& bindAddress, uint16_t port, uint8_t,
                           const std::string& errorText)
{
    m_errorText = errorText.empty() ? "TQP - Unknown command\n" : errorText;
    iSocketDisconnect();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    unsigned long nonBlocking = 1;
    ioctlsocket(fd, FIONBIO, &nonBlocking);
    // A restarted daemon must not wait for old connections to leave TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return 2;
    }
    if (::listen(fd, 128) != 0) {
        ::close(fd);
        return 3;
    }
    // Handed over only once listening works; until then the error paths close the local descriptor
    // and m_socket stays -1.
    m_socket = fd;
    return 0;
}

// Waits for one client and returns its descriptor, which the caller must close. m_socket remains
// the listener, so the method can be called again. A result of -1 means that accepting has ended
// for good.
int CTrans::getConnection(uint8_t)
{
    if (m_socket < 0)
        return -1;
    // createListener leaves the listener non-blocking; without this switch accept4 would fail at
    // once with EAGAIN and the loop would only sleep and retry.
    unsigned long blocking = 0;
    ioctlsocket(m_socket, FIONBIO, &blocking);
    for (;;) {
        const int fd = ::accept4(m_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        switch (errno) {
        case EINTR:
            continue;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
            return -1; // closed or shut down: no more connections will come
        default:
            // Without the pause, a lasting shortage would turn this into a busy loop, because the
            // waiting connection stays queued and accept4 keeps failing at once.
            Sleep(50); // aborted connection, descriptor or memory shortage
        }
    }
}

// Asks the system rather than remembering the argument, so after listening on port 0 it gives the
// port actually assigned. 0 means no socket or no IPv4 address.
uint16_t CTrans::getBoundPort() const
{
    if (m_socket < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

// ---- reading and writing bytes ----

int CTrans::waitFor(short events, int timeoutMs) const
{
    pollfd entry{m_socket, events, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (m_deadline && *m_deadline < deadline)
        deadline = *m_deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready;
    }
}

// Returns the full count, a smaller number if the peer ended the stream first, or -1. The bytes
// stored so far are reported through received even on most failures, which lets a caller tell a
// partial read from none at all.
int CTrans::iGetSomeData(void* buffer, uint32_t count, int timeoutMs, uint32_t* received)
{
    // A missing socket is thrown as a const char*, whereas iSendData answers it with -1 and EBADF.
    if (m_socket < 0)
        throw "iGetData(): Socket operation on invalid socket";
    const int waitMs = timeoutMs < 0 ? m_dataTimeoutMs : timeoutMs;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    auto finish = [&](int result) {
        if (received != nullptr)
            *received = got;
        return result;
    };
    // The time-out limits silence, not the whole read: each arrival moves this point forward. At
    // 5000 ms, a peer sending one byte every 4 s does not run into it; the minimum rate and the
    // deadline are there to bound such a read.
    auto quietUntil = Clock::now() + std::chrono::milliseconds(waitMs);
    while (got < count) {
        // A peer under a minimum rate is judged at least every second of waiting.
        int sliceMs = waitMs;
        if (m_rateWatch) {
            // With 2500 ms of allowed silence left and a check interval of one second, the wait is
            // 1000 ms; with 300 ms left it is 300. The clamp at 0 covers a moment already past.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now());
            sliceMs = static_cast<int>(std::clamp<int64_t>(
                left.count(), 0, std::chrono::milliseconds(RateWatch::kCheckInterval).count()));
        }
        const int ready = waitFor(POLLIN, sliceMs);
        if (ready == 0) {
            const auto now = Clock::now();
            // Without a rate watch, an empty wait is itself the time-out. With one, it may be just
            // the end of a slice, so the read fails only if the silence limit or the deadline has
            // passed or the peer is below its rate.
            const bool quietTooLong = !m_rateWatch || now >= quietUntil || (m_deadline && now >= *m_deadline);
            if (!quietTooLong && m_rateWatch->keeps(now))
                continue;
            m_readTimedOut = true;
            errno = ETIMEDOUT; // no bytes within the bound, or too few: a failed read
            return finish(-1);
        }
        if (ready < 0)
            return finish(-1);
        // MSG_DONTWAIT keeps a false readiness report from blocking past the time-out; it shows up
        // as EAGAIN below and leads to another wait.
        const ssize_t n = ::recv(m_socket, bytes + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            const auto now = Clock::now();
            quietUntil = now + std::chrono::milliseconds(waitMs);
            if (m_rateWatch) {
                m_rateWatch->received(static_cast<uint64_t>(n), now);
                // Checked after arrivals too, since a peer that trickles bytes would otherwise
                // never reach the check made on an empty wait.
                if (!m_rateWatch->keeps(now)) {
                    m_readTimedOut = true;
                    errno = ETIMEDOUT;
                    return finish(-1);
                }
            }
            continue;
        }
        if (n == 0)
            return finish(static_cast<int>(got)); // end of stream
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
            continue;
        if (error == ETIMEDOUT) {
            m_readTimedOut = true;
            return finish(-1);
        }
        if (error == ECONNREFUSED) {
            // This one error reports no bytes at all, even if some were stored.
            got = 0;
            return finish(-1);
        }
        std::printf("Socket communication error: %s\n", std::strerror(error));
        // Printing may change errno, so the saved value is put back for the caller.
        errno = error;
        return finish(-1);
    }
    return finish(static_cast<int>(got));
}

// Drops the partial count, so after -1 the caller cannot tell how much of the buffer was filled.
int CTrans::iGetData(void* buffer, uint32_t count, int timeoutMs)
{
    uint32_t received = 0;
    return iGetSomeData(buffer, count, timeoutMs, &received);
}

int CTrans::getData(void* buffer, uint32_t count)
{
    return iGetData(buffer, count, -1);
}

// Returns the full count or -1, never a partial count; after -1 some bytes may already be on their
// way, so repeating the call could send them twice.
int CTrans::iSendData(const void* buffer, uint32_t count, int flags)
{
    if (m_socket < 0) {
        errno = EBADF;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process. MSG_DONTWAIT leaves the waiting to waitFor, where the
        // time-out applies.
        const ssize_t n = ::send(m_socket, bytes + sent, count - sent, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Each wait gets the full data time-out, so a slow peer that keeps taking bytes is
            // limited only by the deadline, if one is set.
            const int ready = waitFor(POLLOUT, m_dataTimeoutMs);
            if (ready > 0)
                continue;
            if (ready == 0)
                errno = ETIMEDOUT;
        }
        return -1;
    }
    return static_cast<int>(sent);
}

} // namespace trans
