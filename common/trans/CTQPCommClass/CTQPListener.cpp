/*
 * Accepts TCP connections one at a time and turns each into a CTQPCommClass object that owns its
 * CTrans. Both getConnection and getConnection2 go through acceptOne, which opens the listening
 * socket on demand and blocks for a peer. getConnection then normally reads the batch and takes
 * version and command from record 0 before handing the object over. m_mutex guards the state
 * shared with a stopping thread but is released during the blocking accept and read, so
 * shutdownListener relies on m_inAccept and m_readingDescriptor to interrupt them.
 */
#include "common/trans/CTQPCommClass/CTQPListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace trans {

namespace {

constexpr auto kRetryListenPause = std::chrono::milliseconds(500);
constexpr int kWakeConnectTimeoutMs = 1000;

} // namespace

CTQPListener::CTQPListener() = default;

CTQPListener::CTQPListener(const std::string& bindAddress, uint16_t port, const std::string& errorText)
    : m_bindAddress(bindAddress)
    , m_errorText(errorText)
    , m_port(port)
    , m_enabled(true)
{
    if (bindAddress.empty())
        throw std::runtime_error("CTQPListener server name cannot be empty!");
}

CTQPListener::~CTQPListener()
{
    // Ends a waiting accept first; an adopted socket that was never turned into a CTrans still
    // belongs to this object and is closed here.
    shutdownListener();
    if (m_adopted >= 0)
        ::close(m_adopted);
}

void CTQPListener::adoptListeningSocket(int socket)
{
    if (socket < 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_adopted >= 0)
        ::close(m_adopted);
    m_adopted = socket;
}

void CTQPListener::setReadTimeouts(int headerMilliseconds, int dataMilliseconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headerTimeoutMs = headerMilliseconds;
    m_dataTimeoutMs = dataMilliseconds;
}

bool CTQPListener::listen()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_enabled || m_stopped)
        return false;
    // Repeated calls are harmless: once listening, no second socket is made.
    return m_listening || makeListening(lock);
}

// The unnamed lock parameter shows that the caller must hold m_mutex; it is not released here.
bool CTQPListener::makeListening(std::unique_lock<std::mutex>&)
{
    if (m_adopted >= 0) {
        m_listener = std::make_unique<CTrans>(m_adopted);
        // The CTrans has the socket now; clearing the field keeps the destructor from closing the
        // same descriptor again.
        m_adopted = -1;
        m_listening = true;
        m_boundPort = m_listener->getBoundPort();
        return true;
    }
    m_listener = std::make_unique<CTrans>();
    if (m_listener->createListener(m_bindAddress, m_port, 0, m_errorText) != 0) {
        // A failed attempt leaves no half-made listener, so acceptOne can simply call again after
        // its pause.
        m_listener.reset();
        return false;
    }
    m_listening = true;
    // Asked from the socket rather than copied from m_port, because with port 0 the system picks
    // the number. wakeAccept connects to this value.
    m_boundPort = m_listener->getBoundPort();
    return true;
}

void CTQPListener::closeListening()
{
    m_listener.reset();
    m_listening = false;
    m_boundPort = 0;
}

void CTQPListener::wakeAccept() const
{
    // accept() does not return for a socket closed or shut down in another
    // thread on every kernel path; a connection of our own always ends it.
    const uint16_t port = m_boundPort.load();
    if (port == 0)
        return;
    // Non-blocking, so that a connect that gets no answer is bounded by the poll below instead of
    // holding up shutdownListener.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // A wildcard address, or one that is not dotted IPv4, is no usable target, so the loopback
    // address is used.
    if (m_bindAddress == "0.0.0.0" || ::inet_pton(AF_INET, m_bindAddress.c_str(), &address.sin_addr) != 1)
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        while (::poll(&entry, 1, kWakeConnectTimeoutMs) < 0 && errno == EINTR) {
        }
    }
    ::close(fd);
}

void CTQPListener::shutdownListener()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopped = true;
    // Only shut down, not closed: the descriptor belongs to the transport in the reading thread,
    // whose blocked read ends with this.
    if (m_readingDescriptor >= 0)
        ::shutdown(m_readingDescriptor, SHUT_RDWR);
    m_changed.notify_all();
    // The lock is dropped while connecting because acceptOne needs it to clear m_inAccept. If the
    // flag is still set after 200 ms, another wake connection is made.
    while (m_inAccept) {
        lock.unlock();
        wakeAccept();
        lock.lock();
        m_changed.wait_for(lock, std::chrono::milliseconds(200), [this] { return !m_inAccept; });
    }
    // Must come after the loop, since acceptOne uses the listener through a plain pointer without
    // the lock while it accepts.
    closeListening();
}

std::unique_ptr<CTQPCommClass> CTQPListener::getConnection()
{
    return getConnection(false, "", nullptr);
}

std::unique_ptr<CTQPCommClass> CTQPListener::getConnection(bool skipHeader)
{
    return getConnection(skipHeader, "", nullptr);
}

std::unique_ptr<CTrans> CTQPListener::acceptOne(const std::string& errorText, bool* flag, int& descriptor)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_errorText = errorText;
    // Starts as true and turns false only when listening fails, so a caller can tell that case
    // from a null result with another cause.
    if (flag != nullptr)
        *flag = true;
    if (!m_enabled)
        throw "Trying to get a connection on a non listening listener class";
    while (!m_listening) {
        if (m_stopped)
            return nullptr;
        if (makeListening(lock))
            break;
        if (flag != nullptr) {
            *flag = false;
            return nullptr;
        }
        // The port may be taken for now: wait and try again until stopped.
        m_changed.wait_for(lock, kRetryListenPause, [this] { return m_stopped; });
    }
    // m_stopped can be set while m_listening is still true, because shutdownListener waits for a
    // running accept before it closes the socket.
    if (m_stopped)
        return nullptr;

    m_inAccept = true;
    CTrans* listening = m_listener.get();
    lock.unlock();
    descriptor = listening->getConnection(0);
    lock.lock();
    m_inAccept = false;
    m_changed.notify_all();
    if (descriptor < 0)
        return nullptr;
    // Wrapped before the stop check so that the descriptor has an owner; a wake connection from
    // shutdownListener is dropped by the return below.
    auto transport = std::make_unique<CTrans>(descriptor);
    if (m_stopped)
        return nullptr;
    transport->setErrorText(m_errorText);
    transport->setReadTimeouts(m_headerTimeoutMs, m_dataTimeoutMs);
    return transport;
}

bool CTQPListener::readAcceptedBatch(CTrans& transport, int descriptor, uint16_t& version, uint16_t& command)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return false;
        // Published under the same lock as the stop check, so a stop is either seen here or finds
        // the descriptor to shut down.
        m_readingDescriptor = descriptor;
    }
    bool received = false;
    try {
        received = transport.getMessages(StatusCallback(), nullptr);
    } catch (...) {
        // A record that does not fit: go on with the records cut so far.
        std::printf("Fniss...\n");
        received = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Withdrawn while the transport is still alive, so shutdownListener cannot hit a
        // descriptor number that has since been reused.
        m_readingDescriptor = -1;
        if (m_stopped)
            return false;
    }
    if (!received)
        return false;
    std::unique_ptr<CTQPMessage> head = transport.getMessageIX(0);
    if (!head)
        return false;
    try {
        // The order matches createSeqMessage: version first, then command. A record 0 too short
        // for both throws, and the connection is dropped.
        version = head->getShort();
        command = head->getShort();
    } catch (...) {
        return false;
    }
    return true;
}

std::unique_ptr<CTQPCommClass> CTQPListener::getConnection(bool skipHeader, const std::string& errorText,
                                                           bool* flag)
{
    try {
        int descriptor = -1;
        std::unique_ptr<CTrans> transport = acceptOne(errorText, flag, descriptor);
        if (!transport)
            return nullptr;
        auto connection = std::make_unique<CTQPCommClass>();
        if (skipHeader) {
            connection->adoptAccepted(std::move(transport), true);
            return connection;
        }
        uint16_t version = 0;
        uint16_t command = 0;
        if (!readAcceptedBatch(*transport, descriptor, version, command))
            return nullptr;
        // Ownership moves only after the batch was read; on the earlier return the local transport
        // goes away with its connection.
        connection->adoptAccepted(std::move(transport), false);
        connection->m_headerRead = true;
        connection->m_commSetOk = true;
        connection->setAcceptedHeader(version, command);
        return connection;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<CTQPCommClass> CTQPListener::getConnection2(bool skipHeader, const std::string& errorText,
                                                            bool* flag)
{
    int descriptor = -1;
    // Exceptions pass through, so a listener that was not enabled throws its text here, where
    // getConnection would return null.
    std::unique_ptr<CTrans> transport = acceptOne(errorText, flag, descriptor);
    if (!transport)
        return nullptr;
    auto connection = std::make_unique<CTQPCommClass>();
    connection->adoptAccepted(std::move(transport), skipHeader);
    return connection;
}

} // namespace trans
