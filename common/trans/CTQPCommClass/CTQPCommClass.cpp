#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include "common/trans/CTQPCommClass/CRPrintJob.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/PlatformShims.h"

#include <cstdio>

namespace trans {

CTQPCommClass::CTQPCommClass()
    : CTQPCommClass(std::string(), 0)
{
}

CTQPCommClass::CTQPCommClass(const std::string& host, uint16_t port)
    : m_host(host)
    , m_port(port)
    , m_headerTimeoutMs(CTrans::kDefaultHeaderTimeoutMs)
    , m_dataTimeoutMs(CTrans::kDefaultDataTimeoutMs)
{
}

CTQPCommClass::CTQPCommClass(const std::string& host, uint16_t port, const std::string& localAddress)
    : CTQPCommClass(host, port)
{
    m_localAddress = localAddress;
}

CTQPCommClass::CTQPCommClass(const std::string& host, uint16_t port, int timeoutSeconds)
    : CTQPCommClass(host, port)
{
    m_timeout = timeoutSeconds;
}

CTQPCommClass::~CTQPCommClass()
{
    releaseKept();
}

void CTQPCommClass::setReadTimeouts(int headerMilliseconds, int dataMilliseconds)
{
    m_headerTimeoutMs = headerMilliseconds;
    m_dataTimeoutMs = dataMilliseconds;
    if (m_transport)
        applyReadTimeouts(*m_transport);
}

void CTQPCommClass::setAcceptedDeadline(std::chrono::steady_clock::time_point deadline)
{
    if (m_transport)
        m_transport->setDeadline(deadline);
}

void CTQPCommClass::applyReadTimeouts(CTrans& transport) const
{
    transport.setReadTimeouts(m_headerTimeoutMs, m_dataTimeoutMs);
}

// ---- the object and its accepted connection ----

std::string CTQPCommClass::getClientIp()
{
    if (!m_transport)
        return "error";
    return m_transport->getConnectedPeerIP();
}

int CTQPCommClass::getRemotePeerIp(std::string& address) const
{
    address = m_remotePeerIp;
    return 0;
}

int CTQPCommClass::getseqNumber()
{
    if (!performCommSet())
        return -1;
    return static_cast<int16_t>(m_command);
}

bool CTQPCommClass::performCommSet()
{
    // The batch is read once; a failed read stays failed.
    if (m_headerRead)
        return m_commSetOk;
    m_headerRead = true;
    if (m_skipHeader) {
        m_commSetOk = true;
        return true;
    }
    if (!m_transport)
        return false;
    try {
        if (!m_transport->getMessages(StatusCallback(), nullptr)) {
            releaseKept();
            return false;
        }
    } catch (...) {
        // A record that does not fit: go on with the records cut so far.
        std::printf("Fniss...\n");
    }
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

void CTQPCommClass::setAcceptedHeader(uint16_t version, uint16_t command)
{
    m_version = version;
    m_command = command;
    if (m_transport)
        m_transport->setProtocolVersion(version);
}

void CTQPCommClass::adoptAccepted(std::unique_ptr<CTrans> transport, bool skipHeader)
{
    m_transport = std::move(transport);
    m_skipHeader = skipHeader;
}

void CTQPCommClass::disconnectAbruptlyToTriggerRedundancyPrintOnClient()
{
    releaseKept();
}

// ---- shapes ----

void CTQPCommClass::report(const Exchange& how, const char* what)
{
    if (how.callback)
        how.callback(std::string("CTQPCommClass::") + how.operation + what, 0, kStatusFailure);
}

std::unique_ptr<CTrans> CTQPCommClass::openClientTransport(const Exchange& how)
{
    auto transport = how.bindLocal ? std::make_unique<CTrans>(m_localAddress) : std::make_unique<CTrans>();
    transport->setClientAddress(how.host.empty() ? m_host : how.host);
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

bool CTQPCommClass::sendRequest(CTrans& transport, TqpCommand command, uint16_t version,
                                std::unique_ptr<CTQPMessage> request, const Exchange& how)
{
    transport.setMessage(createSeqMessage(command, version));
    if (request)
        transport.setMessage(std::move(request));
    const StatusCallback& passed = how.transportTexts ? how.callback : StatusCallback();
    if (transport.sendMessages(passed))
        return true;
    report(how, " sendMessages failed");
    return !how.sendFailureEnds;
}

bool CTQPCommClass::receiveReply(CTrans& transport, const Exchange& how)
{
    const bool named = how.transportTexts && how.callback;
    if (transport.getMessages(how.callback, named ? how.operation : nullptr))
        return true;
    report(how, " getMessages failed");
    return !how.receiveFailureEnds;
}

int CTQPCommClass::exceptionResult(const Exchange& how, std::exception_ptr error)
{
    if (!how.catchExceptions)
        std::rethrow_exception(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::string& text) {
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

int CTQPCommClass::answerAccepted(std::unique_ptr<CTQPMessage> record)
{
    if (!m_transport)
        return 2;
    m_transport->setMessage(std::move(record));
    m_transport->sendMessages(StatusCallback());
    releaseKept();
    return 0;
}

void CTQPCommClass::requireProtocol(bool supported)
{
    if (!supported)
        throw "Protocol not supported";
}

CTrans& CTQPCommClass::keptTransport()
{
    if (!m_transport)
        throw "Trying to work on a broken connection";
    return *m_transport;
}

CTrans* CTQPCommClass::openKeptConnection(const Exchange& how)
{
    releaseKept();
    m_transport = openClientTransport(how);
    return m_transport.get();
}

void CTQPCommClass::releaseKept()
{
    if (!m_transport)
        return;
    m_transport->closeConnection(0);
    m_transport.reset();
}

} // namespace trans
