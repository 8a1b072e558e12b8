// The core of the protocol operation object CTQPCommClass: construction,
// the connection (client exchanges and the accepted connection), the status
// texts and the state that the operations share. The operations themselves
// are declared by role, each in its own header:
//   CTQPWorkstationSends.h  what the workstation sends to the server,
//   CTQPPushReader.h        what the workstation reads from server pushes and answers,
//   CTQPServerSide.h        the server's halves (the test server and the fuzz targets).
// Each role derives virtually from this core, so the one object holds one
// core and the role's methods use it directly; CTQPCommClass (CTQPCommClass.h)
// joins the three.
//
// Every client exchange runs through requestReply() or sendOnly(); every
// operation on an accepted connection through readAccepted() and
// answerAccepted(), defined with their settings in CTQPExchange.h.
#pragma once

#include "common/trans/CTQPCommClass/DriverTypes.h"
#include "common/trans/CTQPCommClass/HandOverTypes.h"
#include "common/trans/CTQPCommClass/ReceiveRate.h"
#include "common/trans/CTQPCommClass/TqpCommands.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace trans {

class CTQPListener;
class CTQPMessage;
class CTrans;
struct CRPrintJob;
// How the library's exchanges run (CTQPExchange.h).
struct Accepted;
struct Exchange;

class IClientMessageMetadataParser {
public:
    virtual ~IClientMessageMetadataParser() = default;
    virtual std::string getClientIp() = 0;
    virtual int getseqNumber() = 0;
};

class CTQPCommCore : public IClientMessageMetadataParser {
public:
    static constexpr int kDefaultTimeoutSeconds = 8;

    ~CTQPCommCore() override;
    CTQPCommCore(const CTQPCommCore&) = delete;
    CTQPCommCore& operator=(const CTQPCommCore&) = delete;

    // Read time-outs (milliseconds) of every transport this object makes or
    // keeps: the wait for a batch head, and the inactivity bound of content.
    // A peer that accepts and never answers ends the exchange after these.
    void setReadTimeouts(int headerMilliseconds, int dataMilliseconds);
    // An end for the whole exchange on the accepted connection (see
    // CTrans::setDeadline); nothing without one.
    void setAcceptedDeadline(std::chrono::steady_clock::time_point deadline);
    // A minimum rate for what the accepted connection's peer sends from now on (see
    // CTrans::setMinimumRate); none ends it.
    void setAcceptedMinimumRate(std::optional<MinimumRate> rate);
    // Whether the accepted connection's peer has gone (see CTrans::peerHasGone); true
    // without one.
    bool acceptedPeerHasGone() const;

    // ---- the object and its accepted connection ----

    // The kept connection's peer address, "error" without one.
    std::string getClientIp() override;
    // The kept connection's socket (for questions to the kernel about its peer), -1
    // without one.
    int getClientSocket() const;
    // 0; the peer address stored by the operations that learn it.
    int getRemotePeerIp(std::string& address) const;
    // The command of record 0 of the accepted batch, -1 when it was not read.
    int getseqNumber() override;
    // Reads the accepted batch once; later calls give the first call's outcome.
    bool performCommSet();
    // Version of record 0 of the accepted batch.
    uint16_t getAcceptedVersion() const { return m_version; }

    // ---- shapes of exchange ----

    // A stored record with `index`, filled field by field by fill(CTQPMessage&).
    template <typename Fill>
    static std::unique_ptr<CTQPMessage> buildRecord(uint8_t index, Fill&& fill);

protected:
    // The constructors of CTQPCommClass (see there).
    CTQPCommCore();
    CTQPCommCore(const std::string& host, uint16_t port);
    CTQPCommCore(const std::string& host, uint16_t port, const std::string& localAddress);
    CTQPCommCore(const std::string& host, uint16_t port, int timeoutSeconds);


    // Request and reply: record 0 (command, version) and the record 1 that
    // build() returns (null: none) go out as one batch; the reply's record 1 is
    // handed to read(CTQPMessage&) or read(CTQPMessage&, CTrans&), whose result
    // is returned. The connection is closed on every way out.
    template <typename Build, typename Read>
    int requestReply(TqpCommand command, uint16_t version, const Exchange& how, Build&& build, Read&& read);
    // Send only: as above without reading; 0 once sent (or tried, when a send
    // failure does not end the exchange).
    template <typename Build>
    int sendOnly(TqpCommand command, uint16_t version, const Exchange& how, Build&& build);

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
    bool sendRequest(CTrans& transport, TqpCommand command, uint16_t version,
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
    // The transport's defaults until setReadTimeouts.
    int m_headerTimeoutMs;
    int m_dataTimeoutMs;

    // Print request: the flag byte sent as field 21; never changed.
    uint8_t m_printRequestFlag = 0;

    // Print logs queued to send, or received by the server half.
    std::deque<std::unique_ptr<CRPrintJob>> m_printLogs;
    // Driver upload, installation and search state of the exchanges that
    // follow on the same object.
    DriverExchangeState m_drivers;
    // Hand-over state, set by commands 23 and 24, used by the exchanges that
    // follow on the same object.
    HandOverState m_handOver;

private:
    friend class CTQPListener;
};

} // namespace trans
