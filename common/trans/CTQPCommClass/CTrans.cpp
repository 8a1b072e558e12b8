#include "common/trans/CTQPCommClass/CTrans.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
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

void report(const StatusCallback& callback, const std::string& text, unsigned int code, int level)
{
    if (callback)
        callback(text, code, level);
}

// Clears a buffer on every way out of a scope.
struct BufferRelease {
    std::vector<uint8_t>& buffer;
    ~BufferRelease()
    {
        buffer.clear();
        buffer.shrink_to_fit();
    }
};

} // namespace

CTrans::CTrans() = default;

CTrans::CTrans(const std::string& localBindAddress)
    : m_localAddress(localBindAddress)
{
}

CTrans::CTrans(const std::string& host, uint16_t port)
    : m_host(host)
    , m_port(port)
{
}

CTrans::CTrans(const char* host, const uint16_t* port)
    : m_host(host != nullptr ? host : "")
    , m_port(port != nullptr ? *port : 0)
{
}

CTrans::CTrans(int socketDescriptor)
    : m_socket(socketDescriptor)
{
}

CTrans::~CTrans()
{
    iSocketDisconnect();
}

void CTrans::setClientAddress(const std::string& host)
{
    m_host = host;
}

void CTrans::setClientPort(uint16_t port)
{
    m_port = port;
}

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

void CTrans::setMessage(std::unique_ptr<CTQPMessage> message)
{
    if (!message)
        return;
    if (!message->isStored())
        throw "Attempting to store a non rewinded message";
    m_messages.push_back(std::move(message));
}

std::unique_ptr<CTQPMessage> CTrans::getMessageIX(uint8_t index)
{
    for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
        if ((*it)->peekIndex() == index) {
            std::unique_ptr<CTQPMessage> message = std::move(*it);
            m_messages.erase(it);
            return message;
        }
    }
    return nullptr;
}

bool CTrans::hasMessageIX(uint8_t index) const
{
    for (const auto& message : m_messages) {
        if (message->peekIndex() == index)
            return true;
    }
    return false;
}

uint16_t CTrans::getProtocolVersion()
{
    return m_protocolVersion;
}

void CTrans::setProtocolVersion(uint16_t version)
{
    m_protocolVersion = version;
}

void CTrans::setErrorText(const std::string& text)
{
    m_errorText = text;
}

void CTrans::setReadTimeouts(int headerMilliseconds, int dataMilliseconds)
{
    m_headerTimeoutMs = headerMilliseconds;
    m_dataTimeoutMs = dataMilliseconds;
}

void CTrans::setDeadline(std::chrono::steady_clock::time_point deadline)
{
    m_deadline = deadline;
}

void CTrans::clearList()
{
    m_messages.clear();
}

bool CTrans::checkConnection()
{
    return true;
}

bool CTrans::dWSAstartup()
{
    return true;
}

// ---- connecting ----

bool CTrans::resolveDNSl(const std::string& host, void* address, const StatusCallback& callback)
{
    if (host.empty()) {
        report(callback, "resolveDNSl unable to resolve empty string", 0, kStatusException);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        report(callback, "resolveDNSl getaddrinfo failed (" + host + ")", static_cast<unsigned int>(rc),
               kStatusFailure);
        if (found != nullptr)
            ::freeaddrinfo(found);
        return false;
    }
    std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, sizeof(in_addr));
    ::freeaddrinfo(found);
    return true;
}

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
        report(callback, "CTrans::iSocketConnect socket()", WSAGetLastError(), kStatusException);
        return false;
    }
    m_socket = fd;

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
    if (::inet_pton(AF_INET, m_host.c_str(), &target.sin_addr) != 1 &&
        !resolveDNSl(m_host, &target.sin_addr, callback)) {
        report(callback, "CTrans::iSocketConnect resolveDNSl failed (" + m_host + ")", 0, kStatusFailure);
        return false;
    }

    unsigned long nonBlocking = 1;
    if (ioctlsocket(m_socket, FIONBIO, &nonBlocking) != 0)
        return false;

    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        const int error = errno;
        if (error != EINPROGRESS && error != EINTR) {
            report(callback, "CTrans::iSocketConnect connect failed (" + m_host + ")",
                   static_cast<unsigned int>(error), kStatusFailure);
            failConnect();
            return false;
        }

        const int seconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultConnectTimeoutSeconds;
        pollfd entry{m_socket, POLLOUT | POLLPRI, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        int ready;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            break;
        }
        if (ready < 0) {
            report(callback, "CTrans::iSocketConnect select failed (" + m_host + ")", WSAGetLastError(),
                   kStatusFailure);
            failConnect();
            return false;
        }
        if (ready == 0) {
            report(callback, "CTrans::iSocketConnect select timeout (" + m_host + ")", WSAGetLastError(),
                   kStatusFailure);
            failConnect();
            return false;
        }
        // select() counts an error or hang-up as writable; its exception set is
        // out-of-band data.
        if ((entry.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            report(callback, "CTrans::iSocketConnect FD_ISSET writefds failed (" + m_host + ")", 0,
                   kStatusFailure);
            failConnect();
            return false;
        }
        if ((entry.revents & POLLPRI) != 0) {
            report(callback, "CTrans::iSocketConnect FD_ISSET Err (" + m_host + ")", 0, kStatusFailure);
            failConnect();
            return false;
        }
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            pending = errno;
        if (pending == ETIMEDOUT || pending == ECONNREFUSED) {
            failConnect();
            return false;
        }
        if (pending != 0) {
            report(callback, "CTrans::iSocketConnect connect failed (" + m_host + ")",
                   static_cast<unsigned int>(pending), kStatusFailure);
            failConnect();
            return false;
        }
    }

    unsigned long blocking = 0;
    if (ioctlsocket(m_socket, FIONBIO, &blocking) != 0) {
        failConnect();
        return false;
    }
    return true;
}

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
    m_socket = fd;
    return 0;
}

int CTrans::getConnection(uint8_t)
{
    if (m_socket < 0)
        return -1;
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
            Sleep(50); // aborted connection, descriptor or memory shortage
        }
    }
}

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

int CTrans::iGetSomeData(void* buffer, uint32_t count, int timeoutMs, uint32_t* received)
{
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
    while (got < count) {
        const int ready = waitFor(POLLIN, waitMs);
        if (ready == 0) {
            m_readTimedOut = true;
            errno = ETIMEDOUT; // no bytes within the bound: a failed read
            return finish(-1);
        }
        if (ready < 0)
            return finish(-1);
        const ssize_t n = ::recv(m_socket, bytes + got, count - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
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
            got = 0;
            return finish(-1);
        }
        std::printf("Socket communication error: %s\n", std::strerror(error));
        errno = error;
        return finish(-1);
    }
    return finish(static_cast<int>(got));
}

int CTrans::iGetData(void* buffer, uint32_t count, int timeoutMs)
{
    uint32_t received = 0;
    return iGetSomeData(buffer, count, timeoutMs, &received);
}

int CTrans::getData(void* buffer, uint32_t count)
{
    return iGetData(buffer, count, -1);
}

int CTrans::getNumMessages(uint8_t& count)
{
    // A server may think about its answer: its first byte has the content's bound.
    return iGetData(&count, 1, m_outgoing ? m_dataTimeoutMs : m_headerTimeoutMs);
}

int CTrans::getTotalSize(uint32_t& size)
{
    uint8_t bytes[4];
    const int n = iGetData(bytes, 4, m_headerTimeoutMs);
    if (n == 4)
        size = ByteOrder::loadLE32(bytes);
    return n;
}

int CTrans::getChecksum(uint32_t& checksum)
{
    uint8_t bytes[4];
    const int n = iGetData(bytes, 4, m_headerTimeoutMs);
    if (n == 4)
        checksum = ByteOrder::loadLE32(bytes);
    return n;
}

int CTrans::iSendData(const void* buffer, uint32_t count, int flags)
{
    if (m_socket < 0) {
        errno = EBADF;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t sent = 0;
    while (sent < count) {
        const ssize_t n = ::send(m_socket, bytes + sent, count - sent, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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

// ---- batches ----

uint32_t CTrans::calculateCrc() const
{
    return batchChecksum(m_buffer.data(), m_buffer.size());
}

bool CTrans::checkCrc(uint32_t checksum) const
{
    return calculateCrc() == checksum;
}

bool CTrans::sendMessages(const StatusCallback& callback)
{
    const size_t count = m_messages.size();
    size_t total = 0;
    for (const auto& message : m_messages)
        total += message->getMessageLen();
    m_buffer.clear();
    m_buffer.reserve(total);
    for (const auto& message : m_messages)
        m_buffer.insert(m_buffer.end(), message->getMessageBuffer(),
                        message->getMessageBuffer() + message->getMessageLen());
    clearList();
    BufferRelease release{m_buffer};

    // The count is one byte: a larger batch would arrive as a different one.
    if (count > TQP_MAX_BATCH_RECORDS || m_socket < 0)
        return false;

    m_checksum = calculateCrc();
    uint8_t head[BatchHeader::kWireSize];
    BatchHeader{static_cast<uint8_t>(count), static_cast<uint32_t>(total), m_checksum}.writeTo(head);
    auto failed = [&](const char* text) {
        report(callback, text, WSAGetLastError(), kStatusFailure);
        return false;
    };
    // The head is held back (MSG_MORE) so that it leaves with the records.
    const int more = total > 0 ? MSG_MORE : 0;
    if (iSendData(head, 1, MSG_MORE) != 1)
        return failed("CTrans::sendMessages send message count failed");
    if (iSendData(head + 1, 4, MSG_MORE) != 4)
        return failed("CTrans::sendMessages send message size failed");
    if (iSendData(head + 5, 4, more) != 4)
        return failed("CTrans::sendMessages send message checksum failed");
    if (total > 0 && iSendData(m_buffer.data(), static_cast<uint32_t>(total)) != static_cast<int>(total))
        return failed("CTrans::sendMessages send message data failed");
    return true;
}

bool CTrans::sendErrorReply()
{
    // A server that answers late reads what we write as part of our next exchange; a
    // reply that timed out on our own connection gets nothing back.
    if (m_outgoing && m_readTimedOut)
        return false;
    if (m_errorText.empty())
        m_errorText = "TQP - Unknown Command";
    std::string reply = m_errorText.substr(0, 127);
    reply.push_back('\0');
    iSendData(reply.data(), static_cast<uint32_t>(reply.size()));
    return false;
}

bool CTrans::getMessages(const StatusCallback& callback, const char* operationName)
{
    if (m_socket < 0)
        return false;
    clearList();

    auto say = [&](const std::string& text, unsigned int code) {
        if (callback && operationName != nullptr)
            callback(operationName + text, code, kStatusFailure);
    };
    auto since = Clock::now();
    // A slow but successful read is reported, and the receive goes on.
    auto lasted = [&](const char* what) {
        const auto now = Clock::now();
        if (now - since > std::chrono::seconds(2)) {
            const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
            char text[128];
            std::snprintf(text, sizeof(text), " CTrans::getMessages get %s lasted %lld seconds", what, seconds);
            say(text, 0);
        }
        since = now;
    };

    uint8_t count = 0;
    uint32_t total = 0;
    uint32_t checksum = 0;
    if (getNumMessages(count) != 1) {
        say(" CTrans::getMessages get message count failed", WSAGetLastError());
        return sendErrorReply();
    }
    lasted("message count");
    if (getTotalSize(total) != 4) {
        say(" CTrans::getMessages get message len failed", WSAGetLastError());
        return sendErrorReply();
    }
    lasted("message len");
    if (getChecksum(checksum) != 4) {
        say(" CTrans::getMessages get checksum failed", WSAGetLastError());
        return sendErrorReply();
    }
    lasted("message checksum");
    if (total > TQP_MAX_MESSAGE_SIZE) {
        say(" CTrans::getMessages raw_total_data_len > TQP_MAX_MESSAGE_SIZE", 0);
        return sendErrorReply();
    }

    BufferRelease release{m_buffer};
    try {
        m_buffer.assign(total, 0);
    } catch (const std::bad_alloc&) {
        say(" CTrans::getMessages failed to allocate buffer", 0);
        return false;
    }
    if (total > 0) {
        if (getData(m_buffer.data(), total) != static_cast<int>(total)) {
            say(" CTrans::getMessages get raw data failed", WSAGetLastError());
            return false;
        }
        lasted("raw data");
    }
    if (!checkCrc(checksum)) {
        say(" CTrans::getMessages checksum error", 0);
        return false;
    }

    static const uint8_t kNothing = 0;
    uint32_t offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* at = total > 0 ? m_buffer.data() + offset : &kNothing;
        auto message = std::make_unique<CTQPMessage>();
        message->copyCreateMessage(at, total - offset); // throws on a record that does not fit
        offset += message->getMessageLen();
        m_messages.push_back(std::move(message));
    }
    return true;
}

std::unique_ptr<CTQPMessage> CTrans::getMessage()
{
    uint8_t head[MessageFrameHeader::kWireSize];
    if (iGetData(head, sizeof(head), m_headerTimeoutMs) != static_cast<int>(sizeof(head)))
        return nullptr;
    const MessageFrameHeader frame = MessageFrameHeader::readFrom(head);
    if (frame.length > 1024 || frame.length < MessageFrameHeader::kWireSize)
        throw "getMessage(): Bad packet recieved";
    auto buffer = std::make_unique<uint8_t[]>(frame.length);
    std::memcpy(buffer.get(), head, sizeof(head));
    const uint32_t rest = frame.length - MessageFrameHeader::kWireSize;
    if (rest > 0 && getData(buffer.get() + sizeof(head), rest) != static_cast<int>(rest))
        return nullptr;
    auto message = std::make_unique<CTQPMessage>();
    message->createMessage(std::move(buffer), frame.length);
    return message;
}

} // namespace trans
