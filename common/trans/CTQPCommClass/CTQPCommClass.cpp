/*
 * Runs the shared parts of an exchange for both ends of the protocol. A client exchange opens a
 * transport, queues the header record and the request, sends them as one batch and may wait for a
 * reply; the Exchange settings decide which failures end it and which are reported. On an accepted
 * connection, performCommSet() reads the batch once and remembers the outcome, and
 * answerAccepted() sends one record and closes. Accepted and kept client connections both live in
 * m_transport, which releaseKept() closes, from the destructor too.
 */
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include "common/trans/CTQPCommClass/CRPrintJob.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/PlatformShims.h"

#include <cstdio>

namespace trans {

CTQPCommCore::CTQPCommCore()
    : CTQPCommCore(std::string(), 0)
{
}

CTQPCommCore::CTQPCommCore(const std::string& host, uint16_t port)
    : m_host(host)
    , m_port(port)
    , m_headerTimeoutMs(CTrans::kDefaultHeaderTimeoutMs)
    , m_dataTimeoutMs(CTrans::kDefaultDataTimeoutMs)
{
}

CTQPCommCore::CTQPCommCore(const std::string& host, uint16_t port, const std::string& localAddress)
    : CTQPCommCore(host, port)
{
    // Takes effect only for exchanges whose settings ask for bindLocal; the others open a
    // transport without it.
    m_localAddress = localAddress;
}

CTQPCommCore::CTQPCommCore(const std::string& host, uint16_t port, int timeoutSeconds)
    : CTQPCommCore(host, port)
{
    m_timeout = timeoutSeconds;
}

CTQPCommCore::~CTQPCommCore()
{
    releaseKept();
}

// The most derived class constructs the virtual core.
CTQPCommClass::CTQPCommClass() = default;

CTQPCommClass::CTQPCommClass(const std::string& host, uint16_t port) : CTQPCommCore(host, port) {}

CTQPCommClass::CTQPCommClass(const std::string& host, uint16_t port, const std::string& localAddress)
    : CTQPCommCore(host, port, localAddress)
{
}

CTQPCommClass::CTQPCommClass(const std::string& host, uint16_t port, int timeoutSeconds)
    : CTQPCommCore(host, port, timeoutSeconds)
{
}

CTQPCommClass::~CTQPCommClass() = default;

void CTQPCommCore::setReadTimeouts(int headerMilliseconds, int dataMilliseconds)
{
    m_headerTimeoutMs = headerMilliseconds;
    m_dataTimeoutMs = dataMilliseconds;
    if (m_transport)
        applyReadTimeouts(*m_transport);
}

void CTQPCommCore::setAcceptedDeadline(std::chrono::steady_clock::time_point deadline)
{
    if (m_transport)
        m_transport->setDeadline(deadline);
}

void CTQPCommCore::setAcceptedMinimumRate(std::optional<MinimumRate> rate)
{
    if (m_transport)
        m_transport->setMinimumRate(std::move(rate));
}

bool CTQPCommCore::acceptedPeerHasGone() const
{
    return !m_transport || m_transport->peerHasGone();
}

void CTQPCommCore::applyReadTimeouts(CTrans& transport) const
{
    transport.setReadTimeouts(m_headerTimeoutMs, m_dataTimeoutMs);
}

// ---- the object and its accepted connection ----

std::string CTQPCommCore::getClientIp()
{
    if (!m_transport)
        return "error";
    return m_transport->getConnectedPeerIP();
}

int CTQPCommCore::getClientSocket() const
{
    return m_transport ? m_transport->getConnectedSocket() : -1;
}

int CTQPCommCore::getRemotePeerIp(std::string& address) const
{
    address = m_remotePeerIp;
    return 0;
}

int CTQPCommCore::getseqNumber()
{
    if (!performCommSet())
        return -1;
    return static_cast<int16_t>(m_command);
}

bool CTQPCommCore::performCommSet()
{
    // The batch is read once; a failed read stays failed.
    if (m_headerRead)
        return m_commSetOk;
    // Set before anything can fail: m_commSetOk is still false, so each failing exit below leaves
    // a lasting failure and no second read of the connection.
    m_headerRead = true;
    // The batch was already read elsewhere and its header arrives through setAcceptedHeader(), so
    // reading here would ask the peer for another batch.
    if (m_skipHeader) {
        m_commSetOk = true;
        return true;
    }
    if (!m_transport)
        return false;
    try {
        if (!m_transport->getMessages(StatusCallback(), nullptr)) {
            // The connection is gone after this, so getClientIp() then gives "error" and
            // answerAccepted() returns 2.
            releaseKept();
            return false;
        }
    } catch (...) {
        // A record that does not fit: go on with the records cut so far.
        std::printf("Fniss...\n");
    }
    // Record 0 is the header: version first, then command. If it is absent or reading it throws,
    // the result is failure but the connection stays open.
    std::unique_ptr<CTQPMessage> head = m_transport->getMessageIX(0);
    if (!head)
        return false;
    try {
        const uint16_t version = head->getShort();
        const uint16_t command = head->getShort();
        setAcceptedHeader(version, command);
    } catch (...) {
        return false;
    }
    m_commSetOk = true;
    return true;
}

void CTQPCommCore::setAcceptedHeader(uint16_t version, uint16_t command)
{
    m_version = version;
    m_command = command;
    if (m_transport)
        m_transport->setProtocolVersion(version);
}

void CTQPCommCore::adoptAccepted(std::unique_ptr<CTrans> transport, bool skipHeader)
{
    // Expects an object that has read no batch yet: m_headerRead is not reset here, so an earlier
    // outcome would stand for the new connection.
    m_transport = std::move(transport);
    m_skipHeader = skipHeader;
}

void CTQPServerSide::disconnectAbruptlyToTriggerRedundancyPrintOnClient()
{
    releaseKept();
}

// ---- shapes ----

void CTQPCommCore::report(const Exchange& how, const char* what)
{
    if (how.callback)
        how.callback(std::string("CTQPCommClass::") + how.operation + what, 0, kStatusFailure);
}

std::unique_ptr<CTrans> CTQPCommCore::openClientTransport(const Exchange& how)
{
    auto transport = how.bindLocal ? std::make_unique<CTrans>(m_localAddress) : std::make_unique<CTrans>();
    transport->setClientAddress(how.host.empty() ? m_host : how.host);
    // Address and port switch together on how.host: with it empty, how.port is ignored and the
    // object's own pair is used.
    transport->setClientPort(how.host.empty() ? m_port : how.port);
    applyReadTimeouts(*transport);
    const StatusCallback& passed = how.transportTexts ? how.callback : StatusCallback();
    bool open = transport->openConnection(m_timeout, passed);
    if (!open && how.retryConnect) {
        Sleep(50);
        open = transport->openConnection(m_timeout, passed);
    }
    if (!open) {
        if (how.onConnectFailed)
            how.onConnectFailed();
        report(how, " openConnection failed");
        return nullptr;
    }
    return transport;
}

bool CTQPCommCore::sendRequest(CTrans& transport, TqpCommand command, uint16_t version,
                                std::unique_ptr<CTQPMessage> request, const Exchange& how)
{
    // The header must be queued first: the receiver looks for it as record 0 and for the request
    // as record 1.
    transport.setMessage(createSeqMessage(command, version));
    if (request)
        transport.setMessage(std::move(request));
    const StatusCallback& passed = how.transportTexts ? how.callback : StatusCallback();
    if (transport.sendMessages(passed))
        return true;
    report(how, " sendMessages failed");
    // True can also mean a failed send that the settings tolerate, so the caller goes on, for
    // example to wait for a reply.
    return !how.sendFailureEnds;
}

bool CTQPCommCore::receiveReply(CTrans& transport, const Exchange& how)
{
    const bool named = how.transportTexts && how.callback;
    if (transport.getMessages(how.callback, named ? how.operation : nullptr))
        return true;
    report(how, " getMessages failed");
    return !how.receiveFailureEnds;
}

int CTQPCommCore::exceptionResult(const Exchange& how, std::exception_ptr error)
{
    if (!how.catchExceptions)
        std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::string& text) {
        // Only a thrown std::string has its text reported. The literals thrown by
        // requireProtocol() and keptTransport() are const char*, which a catch does not convert,
        // so they end as "unknown exception" below.
        if (how.callback) {
            const std::string prefix = how.exceptionPrefix.empty()
                ? std::string("CTQPCommClass::") + how.operation + " exception: "
                : how.exceptionPrefix;
            how.callback(prefix + text, 0, how.exceptionLevel);
        }
    } catch (...) {
        if (how.callback)
            how.callback(std::string("CTQPCommClass::") + how.operation + " - unknown exception", 0,
                         how.exceptionLevel);
    }
    return how.failure;
}

int CTQPCommCore::answerAccepted(std::unique_ptr<CTQPMessage> record)
{
    if (!m_transport)
        return 2;
    m_transport->setMessage(std::move(record));
    m_transport->sendMessages(StatusCallback());
    // The send result is not looked at: the connection closes either way, and a second answer
    // would return 2.
    releaseKept();
    return 0;
}

void CTQPCommCore::requireProtocol(bool supported)
{
    if (!supported)
        throw "Protocol not supported";
}

CTrans& CTQPCommCore::keptTransport()
{
    if (!m_transport)
        throw "Trying to work on a broken connection";
    return *m_transport;
}

CTrans* CTQPCommCore::openKeptConnection(const Exchange& how)
{
    // The old connection goes first, so at most one is kept and a failed open leaves none.
    releaseKept();
    m_transport = openClientTransport(how);
    return m_transport.get();
}

void CTQPCommCore::releaseKept()
{
    if (!m_transport)
        return;
    // Closed before destruction; the empty pointer then makes further calls, such as the
    // destructor's, do nothing.
    m_transport->closeConnection(0);
    m_transport.reset();
}

} // namespace trans
