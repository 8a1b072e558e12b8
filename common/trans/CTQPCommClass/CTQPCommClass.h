// The protocol operation object: one method per TQP command, both halves (the
// workstation's request and the server's answer), all built on a few shapes of
// exchange. One object serves one exchange, one conversation on a kept
// connection, or one connection accepted by CTQPListener.
//
// Every client exchange runs through requestReply() or sendOnly(); every
// operation on an accepted connection through readAccepted() and
// answerAccepted(). Command families define their methods in their own files
// (ClientSession.cpp, PrintRequest.cpp, ...).
#pragma once

#include "trans/CTQPCommClass/CTQPMessage.h"
#include "trans/CTQPCommClass/CTrans.h"
#include "trans/CTQPCommClass/ClientSessionInfo.h"
#include "trans/CTQPCommClass/ClientToken.h"
#include "trans/CTQPCommClass/IPAddress.h"
#include "trans/CTQPCommClass/ITransport.h"
#include "trans/CTQPCommClass/PrintRequest.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace trans {

class CTQPListener;

class IClientMessageMetadataParser {
public:
    virtual ~IClientMessageMetadataParser() = default;
    virtual std::string getClientIp() = 0;
    virtual int getseqNumber() = 0;
};

class IPrintRequestParser {
public:
    virtual ~IPrintRequestParser() = default;
    virtual int getPrintRequest(PrintRequest* request) = 0;
    virtual int getPrintRequestSendResult(std::string ticketId, short result) = 0;
    virtual void disconnectAbruptlyToTriggerRedundancyPrintOnClient() = 0;
};

class IClientSessionComm {
public:
    virtual ~IClientSessionComm() = default;
    virtual int getStartClientSession(ClientSessionInfo& info) = 0;
    virtual int getStartClientSessionSendResult(common::ClientToken token) = 0;
    virtual int getRefreshClientSessionParameters(common::IPAddress& address, common::ClientToken& token) = 0;
    virtual int sendRefreshClientSessionResult(bool valid) = 0;
};

// How one client exchange (request and reply, or send only) runs and reports.
// Status texts read "CTQPCommClass::" + operation + " openConnection failed"
// (" sendMessages failed", " getMessages failed", " getMessageIX failed"),
// code 0, level 2; nothing is reported with an empty callback.
struct Exchange {
    const char* operation = "";
    StatusCallback callback;
    // The transport reports its own texts through the callback, its batch read
    // under the plain operation name.
    bool transportTexts = true;
    // Results: no connection; no reply record; a send, read or exception failure.
    int connectFailure = 2;
    int missingReply = 2;
    int failure = 2;
    // A failed send or batch read ends the exchange with `failure`; when false it
    // is only reported and the exchange goes on (the missing reply then decides).
    bool sendFailureEnds = true;
    bool receiveFailureEnds = true;
    // Bind the connection to the object's local address; after a failed connect
    // try once more 50 ms later.
    bool bindLocal = false;
    bool retryConnect = false;
    // Another target than the object's host and port (a push to a workstation).
    std::string host;
    uint16_t port = 0;
    // Runs once when no connection could be made, before the result is returned.
    std::function<void()> onConnectFailed;
    // Exceptions: a std::string is reported as exceptionPrefix + its text
    // (default "CTQPCommClass::" + operation + " exception: "), anything else as
    // "CTQPCommClass::" + operation + " - unknown exception", at exceptionLevel;
    // the result is `failure`. With catchExceptions false they reach the caller.
    int exceptionLevel = kStatusFailure;
    std::string exceptionPrefix;
    bool catchExceptions = true;
};

// How an operation on an accepted connection takes its record.
struct Accepted {
    // Result when record 1 is missing.
    int missingRecord = 1;
    // Versions the operation reads; any other is refused as `badVersion`.
    uint16_t minVersion = 1;
    uint16_t maxVersion = 0xFFFF;
    // kThrowNotSupported throws "Protocol not supported" (caught as any other
    // exception when catchExceptions is set); any other value is returned.
    int badVersion = kThrowNotSupported;
    // Close and release the connection after reading (also after a refused
    // version that is returned), and on a missing record.
    bool releaseAfterRead = false;
    bool releaseOnMissing = false;
    // Exceptions (reported as in Exchange when a callback is set) give `failure`;
    // with catchExceptions false they reach the caller.
    const char* operation = "";
    StatusCallback callback;
    int exceptionLevel = kStatusFailure;
    int failure = 2;
    bool catchExceptions = false;

    static constexpr int kThrowNotSupported = -1000;
};

class CTQPCommClass : public IClientMessageMetadataParser,
                      public IPrintRequestParser,
                      public IClientSessionComm {
public:
    static constexpr int kDefaultTimeoutSeconds = 8;

    // For accepted connections (the listener makes these).
    CTQPCommClass();
    CTQPCommClass(const std::string& host, uint16_t port);
    CTQPCommClass(const std::string& host, uint16_t port, const std::string& localAddress);
    // A time-out of 0 means 8 seconds at connect time.
    CTQPCommClass(const std::string& host, uint16_t port, int timeoutSeconds);
    ~CTQPCommClass() override;
    CTQPCommClass(const CTQPCommClass&) = delete;
    CTQPCommClass& operator=(const CTQPCommClass&) = delete;

    // Read time-outs (milliseconds) of every transport this object makes or
    // keeps: the wait for a batch head, and the inactivity bound of content.
    // A peer that accepts and never answers ends the exchange after these.
    void setReadTimeouts(int headerMilliseconds, int dataMilliseconds);

    // ---- the object and its accepted connection ----

    // The kept connection's peer address, "error" without one.
    std::string getClientIp() override;
    // 0; the peer address stored by the operations that learn it.
    int getRemotePeerIp(std::string& address) const;
    // The command of record 0 of the accepted batch, -1 when it was not read.
    int getseqNumber() override;
    // Reads the accepted batch once; later calls give the first call's outcome.
    bool performCommSet();
    // Version of record 0 of the accepted batch.
    uint16_t getAcceptedVersion() const { return m_version; }
    // Closes the accepted connection without an answer: the workstation finds
    // no reply and prints on its own.
    void disconnectAbruptlyToTriggerRedundancyPrintOnClient() override;

    // ---- client session (commands 27, 64, 29) ----

    // 0 token read; 2 failure (no connection: token emptied; no reply: unchanged).
    int startClientSession(const std::wstring& userName, const std::wstring& domain, const std::wstring& text3,
                           const std::wstring& text4, const std::string& text5, unsigned int sessionId,
                           unsigned int value7, unsigned int value8, const std::string& text9, bool flag10,
                           unsigned int value11, unsigned int value12, const std::string& clientVersion,
                           const std::string& macAddress, std::string* token);
    // Version 3: with the client's address text.
    int startClientSession(const std::wstring& userName, const std::wstring& domain, const std::wstring& text3,
                           const std::wstring& text4, const std::string& text5, unsigned int sessionId,
                           unsigned int value7, unsigned int value8, const std::string& text9, bool flag10,
                           unsigned int value11, unsigned int value12, const std::string& clientVersion,
                           const std::string& macAddress, const std::string& clientAddress, std::string* token);
    // Version 1.
    int startClientSession1(const std::wstring& userName, const std::wstring& domain, const std::wstring& text3,
                            const std::wstring& text4, const std::string& text5, unsigned int sessionId,
                            unsigned int value7, unsigned int value8, const std::string& text9, bool flag10,
                            unsigned int value11, unsigned int value12, const std::string& clientVersion,
                            const std::string& macAddress, std::string* token);
    // 0 valid; 1 not valid or no answer; 2 failure.
    int refreshClientSession(const std::string& token);
    // Send only: 0 sent; 2 no connection.
    int performClientMenuItem(unsigned int item, const std::string& text);

    int getStartClientSession(ClientSessionInfo& info) override;
    int getStartClientSessionSendResult(common::ClientToken token) override;
    int getRefreshClientSessionParameters(common::IPAddress& address, common::ClientToken& token) override;
    int sendRefreshClientSessionResult(bool valid) override;

    // ---- print request and spool done (commands 1, 2) ----

    // Version 11, the workstation's: 0 reply read (result and ticket id stored),
    // 2 otherwise (no connection: result 0 and an empty ticket id).
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15, unsigned char field25,
                         const std::wstring& languageCode, const std::wstring& field22, unsigned int sessionId,
                         unsigned int field18, int64_t field19, const std::string& dateTime,
                         const std::wstring& field23, const std::wstring& field24, char field26,
                         std::string& ticketId, short& result, const std::string& field27, bool field28,
                         int field29, const std::wstring& field30, DriverOS driverOS, short field32,
                         short field33, bool field34, const StatusCallback& callback);
    // Version 10.
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15, unsigned char field25,
                         const std::wstring& languageCode, const std::wstring& field22, unsigned int sessionId,
                         unsigned int field18, int64_t field19, const std::string& dateTime,
                         const std::wstring& field23, const std::wstring& field24, char field26,
                         std::string& ticketId, short& result, const std::string& field27, bool field28,
                         int field29, const std::wstring& field30, DriverOS driverOS, short field32,
                         short field33, const StatusCallback& callback);
    // Version 7.
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15, unsigned char field25,
                         const std::wstring& languageCode, const std::wstring& field22, unsigned int sessionId,
                         unsigned int field18, int64_t field19, const std::string& dateTime,
                         const std::wstring& field23, const std::wstring& field24, char field26,
                         std::string& ticketId, short& result);
    // Version 6.
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15, unsigned char field25,
                         const std::wstring& languageCode, const std::wstring& field22, unsigned int sessionId,
                         unsigned int field18, int64_t field19, const std::string& dateTime,
                         const std::wstring& field23, const std::wstring& field24, std::string& ticketId,
                         short& result);
    // Version 5.
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15,
                         const std::wstring& languageCode, const std::wstring& field22, unsigned int sessionId,
                         unsigned int field18, int64_t field19, const std::string& dateTime,
                         const std::wstring& field23, const std::wstring& field24, std::string& ticketId,
                         short& result);
    // Version 3.
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15,
                         const std::wstring& languageCode, const std::wstring& field22, unsigned int sessionId,
                         unsigned int field18, int64_t field19, const std::string& dateTime, std::string& ticketId,
                         short& result);
    // Version 1: bound to the local address, a second connect 50 ms after a failed first.
    int sendPrintRequest(const std::wstring& userName, const std::wstring& domain, const std::wstring& documentName,
                         const std::string& macAddress, const std::string& queueId, const std::string& driverId,
                         const std::string& configurationId, const std::string& field8, const std::string& field9,
                         short platformCode, unsigned int osMajorVersion, unsigned int osMinorVersion,
                         unsigned short field13, unsigned short field14, unsigned short field15,
                         const std::wstring& languageCode, std::string& ticketId, short& result);

    // Version 4, the workstation's: reads only the result. 0 reply read, 2 otherwise.
    int sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                           unsigned short paper, unsigned char duplex, unsigned char colour, char handoverPreference,
                           short field8, const std::string& field9, short& result, const StatusCallback& callback);
    // Version 4, extended: also the five further reply fields.
    int sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                           unsigned short paper, unsigned char duplex, unsigned char colour, char handoverPreference,
                           short field8, const std::string& field9, short& result, std::string& reply2,
                           int& reply3, std::string& reply4, std::wstring& reply5, int& reply6,
                           const StatusCallback& callback);
    // Version 1: bound to the local address, a second connect 50 ms after a failed first.
    int sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                           unsigned short paper, unsigned char duplex, unsigned char colour, short& result);

    // Server half. 1 without record 1, else 0; throws "Protocol not supported"
    // for version 0.
    int getPrintRequest(PrintRequest* request) override;
    // Answers (result, ticket id) and releases the connection; 0.
    int getPrintRequestSendResult(std::string ticketId, short result) override;
    // 1 without record 1, else 0; `versionByte`, when given, gets the low byte
    // of the version.
    int getPrintSpoolDone(std::string& ticketId, unsigned short& pages, unsigned int& jobSize,
                          unsigned short& paper, unsigned char& duplex, unsigned char& colour,
                          EHandoverPreference& handoverPreference, short& field8, char* versionByte,
                          std::string& field9);
    int getPrintSpoolDoneSendResult(short result, const std::string& reply2, int reply3, const std::string& reply4,
                                    const std::wstring& reply5, int reply6);

    // ---- print release and job state (commands 3, 4, 5, 11, 12, 45, 60) ----

    // ---- print logs (command 14) ----

    // ---- job hand-over and peer heartbeat (commands 23, 24, 25, 43, 44) ----

    // ---- shapes of exchange ----

    // A stored record with `index`, filled field by field by fill(CTQPMessage&).
    template <typename Fill>
    static std::unique_ptr<CTQPMessage> buildRecord(uint8_t index, Fill&& fill);

private:
    friend class CTQPListener;

    // Request and reply: record 0 (command, version) and the record 1 that
    // build() returns (null: none) go out as one batch; the reply's record 1 is
    // handed to read(CTQPMessage&) or read(CTQPMessage&, CTrans&), whose result
    // is returned. The connection is closed on every way out.
    template <typename Build, typename Read>
    int requestReply(uint16_t command, uint16_t version, const Exchange& how, Build&& build, Read&& read);
    // Send only: as above without reading; 0 once sent (or tried, when a send
    // failure does not end the exchange).
    template <typename Build>
    int sendOnly(uint16_t command, uint16_t version, const Exchange& how, Build&& build);

    // Accepted connection: takes record 1 of the accepted batch, checks the
    // version and hands both to read(CTQPMessage&, uint16_t version).
    template <typename Read>
    int readAccepted(const Accepted& how, Read&& read);
    // The answer on an accepted connection: one batch holding only `record`,
    // then the connection is closed and released. 0 sent (or tried), 2 without
    // an accepted connection.
    int answerAccepted(std::unique_ptr<CTQPMessage> record);
    // Throws "Protocol not supported" unless `supported`.
    static void requireProtocol(bool supported);

    // Kept connection: the transport of the conversation; throws "Trying to
    // work on a broken connection" without one.
    CTrans& keptTransport();
    // Opens the conversation's connection and keeps it; null when it failed.
    CTrans* openKeptConnection(const Exchange& how);
    // Closes and destroys the kept connection.
    void releaseKept();

    // Pieces of the shapes.
    std::unique_ptr<CTrans> openClientTransport(const Exchange& how);
    bool sendRequest(CTrans& transport, uint16_t command, uint16_t version,
                     std::unique_ptr<CTQPMessage> request, const Exchange& how);
    bool receiveReply(CTrans& transport, const Exchange& how);
    int exceptionResult(const Exchange& how, std::exception_ptr error);
    static void report(const Exchange& how, const char* what);
    void applyReadTimeouts(CTrans& transport) const;

    // Takes over an accepted connection; with the batch read, its header.
    void adoptAccepted(std::unique_ptr<CTrans> transport, bool skipHeader);
    void setAcceptedHeader(uint16_t version, uint16_t command);

    std::string m_localAddress;
    bool m_skipHeader = false;
    bool m_headerRead = false;
    // Outcome of the one read of the accepted batch.
    bool m_commSetOk = false;
    int m_timeout = kDefaultTimeoutSeconds;
    std::string m_host;
    uint16_t m_port = 0;
    std::unique_ptr<CTrans> m_transport;
    uint16_t m_version = 0;
    uint16_t m_command = 0;
    std::string m_remotePeerIp;
    int m_headerTimeoutMs = CTrans::kDefaultHeaderTimeoutMs;
    int m_dataTimeoutMs = CTrans::kDefaultDataTimeoutMs;

    // Print request: the flag byte sent as field 21; never changed.
    uint8_t m_printRequestFlag = 0;
};

// ---- templates of the shapes ----

template <typename Fill>
std::unique_ptr<CTQPMessage> CTQPCommClass::buildRecord(uint8_t index, Fill&& fill)
{
    auto record = std::make_unique<CTQPMessage>();
    record->createMessage(0);
    fill(*record);
    record->embedIndex(index);
    record->messageStore();
    return record;
}

template <typename Build, typename Read>
int CTQPCommClass::requestReply(uint16_t command, uint16_t version, const Exchange& how, Build&& build,
                                Read&& read)
{
    try {
        std::unique_ptr<CTQPMessage> request = build();
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return how.connectFailure;
        if (!sendRequest(*transport, command, version, std::move(request), how))
            return how.failure;
        if (!receiveReply(*transport, how))
            return how.failure;
        std::unique_ptr<CTQPMessage> reply = transport->getMessageIX(1);
        if (!reply) {
            report(how, " getMessageIX failed");
            return how.missingReply;
        }
        if constexpr (std::is_invocable_v<Read&, CTQPMessage&, CTrans&>)
            return read(*reply, *transport);
        else
            return read(*reply);
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

template <typename Build>
int CTQPCommClass::sendOnly(uint16_t command, uint16_t version, const Exchange& how, Build&& build)
{
    try {
        std::unique_ptr<CTQPMessage> request = build();
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return how.connectFailure;
        if (!sendRequest(*transport, command, version, std::move(request), how))
            return how.failure;
        return 0;
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

template <typename Read>
int CTQPCommClass::readAccepted(const Accepted& how, Read&& read)
{
    Exchange reporting;
    reporting.operation = how.operation;
    reporting.callback = how.callback;
    reporting.exceptionLevel = how.exceptionLevel;
    reporting.failure = how.failure;
    reporting.catchExceptions = how.catchExceptions;
    try {
        std::unique_ptr<CTQPMessage> record;
        if (performCommSet() && m_transport)
            record = m_transport->getMessageIX(1);
        if (!record) {
            if (how.releaseOnMissing)
                releaseKept();
            return how.missingRecord;
        }
        const bool supported = m_version >= how.minVersion && m_version <= how.maxVersion;
        if (!supported && how.badVersion == Accepted::kThrowNotSupported)
            requireProtocol(false);
        const int result = supported ? read(*record, m_version) : how.badVersion;
        if (how.releaseAfterRead)
            releaseKept();
        return result;
    } catch (...) {
        return exceptionResult(reporting, std::current_exception());
    }
}

} // namespace trans
