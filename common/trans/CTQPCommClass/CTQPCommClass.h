// The protocol operation object: one method per TQP command, both halves (the
// workstation's request and the server's answer), all built on a few shapes of
// exchange. One object serves one exchange, one conversation on a kept
// connection, or one connection accepted by CTQPListener.
//
// Every client exchange runs through requestReply() or sendOnly(); every
// operation on an accepted connection through readAccepted() and
// answerAccepted(), defined with their settings in CTQPExchange.h. Command
// families define their methods in their own files (ClientSession.cpp,
// PrintRequest.cpp, ...).
#pragma once

#include "common/trans/CTQPCommClass/ClientExchangeTypes.h"
#include "common/trans/CTQPCommClass/DriverTypes.h"
#include "common/trans/CTQPCommClass/HandOverTypes.h"
#include "common/trans/CTQPCommClass/Inventory.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"
#include "common/trans/CTQPCommClass/ServerPushTypes.h"
#include "common/trans/CTQPCommClass/TqpBytes.h"
#include "common/trans/CTQPCommClass/TqpCommands.h"
#include "common/trans/CTQPCommClass/TqpStatus.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// Records the operations only name; their users include their headers.
struct CFollowPrintData;
struct ClientSessionInfo;

namespace common {
class ClientToken;
class IPAddress;
} // namespace common

namespace trans {

class CTQPListener;
class CTQPMessage;
class CTrans;
struct ClientBillingCaption;
struct ClientMessage;
struct CRPrintJob;
struct CTQPBillingCodeBillingCode;
struct SetClientBillingCode;
struct SetClientBillingCodeReply;
// How the library's exchanges run (CTQPExchange.h).
struct Accepted;
struct Exchange;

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
    // An end for the whole exchange on the accepted connection (see
    // CTrans::setDeadline); nothing without one.
    void setAcceptedDeadline(std::chrono::steady_clock::time_point deadline);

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

    // ---- log-in, billing and client messages ----
    // (log-in and Kerberos data: commands 58, 56, 57, 36, 42, 61; client
    // billing: 46 to 50; client messages: push 26, commands 30, 31, 33.) Each
    // client method opens its own connection; none reports status texts.

    // Command 58: 0 the key was received (replacing *key), 2 failure.
    int getPTPublicKey(TqpBytes* key);
    // Command 56: user name, domain and password encrypted with `key` (a
    // 2,048-bit DER RSA key) before anything is connected. 0 reply read, 2
    // failure (also for a key that does not encrypt or a text too long for one
    // block: 122 UTF-16 units at most).
    int sendPTAuthentication(char flag, const std::string& token, const std::wstring& userName,
                             const std::wstring& domain, const std::wstring& password, const TqpBytes& key,
                             std::wstring* text, ClientLoginResult* result);
    // Command 57: 0 reply read, 2 failure (*result false).
    int sendUnauthenticationRequest(const std::string& token, bool* result);
    // Command 36, send only: 0 sent; 1 empty token (nothing connected) or no
    // connection; 2 failure. No block travels for length 0.
    int sendKerberosData(const std::string& token, const unsigned char* apReq, unsigned int length,
                         KerbStat status);
    // The result record of command 36 on the kept connection, which is then
    // released: 0 read; 2 none (*result false, *text "Error reading reply from server ").
    int getKerberosDataResult(std::wstring* text, bool* result);
    // Command 42: 0 reply read, 1 no connection, 2 no reply record; a reply
    // that ends early throws to the caller.
    int requestTokenKerbData(std::string* first, std::string* second);
    // Command 61: the three wide texts encrypted with `key` (two bytes per
    // character). 0 reply read, 2 failure.
    int sendPinReply(const std::string& first, const std::string& second, const std::wstring& wide1,
                     const std::wstring& wide2, const std::wstring& wide3, const TqpBytes& key, char value,
                     char* answer, std::wstring* text);
    // Appends `text` as UTF-16 little-endian (pairs above U+FFFF), no mark and
    // no terminator: the plaintext of a credential.
    static void wstr2ustr(TqpBytes& out, const std::wstring& text);

    // Server halves of log-in. Blocks above their maximum give 2.
    int getSendPTPublicKey(const TqpBytes& key);
    // The three blocks in wire order (user name, password, domain), each two
    // bytes one wide character (UTF-16 units), decrypted with `privateKey`;
    // `blockSizes` gets the byte counts of the blocks as they arrived.
    int getPTRequest(char* flag, const TqpBytes& privateKey, std::string* token, std::wstring* first,
                     std::wstring* second, std::wstring* third, std::array<uint32_t, 3>* blockSizes = nullptr);
    int getPTRequestSendResult(ClientLoginResult result, const std::wstring& text);
    // The plain log-in request (no command of its own on this side).
    int getSendClientLoginRequest(std::string* token, std::wstring* userName, std::wstring* domain,
                                  std::wstring* password);
    int getSendClientLoginRequestSendResult(ClientLoginResult result);
    int getUnauthentication(std::string* token);
    int getUnauthenticationSendResult(bool result);
    // Command 36: the connection is kept for status 5 only (for
    // sendKerberosDataResult). 0 read; 1 null buffer, no record or empty
    // token; 2 an AP_REQ that does not arrive or is larger than kMaxApReqBytes.
    int getKerberosData(std::string* peerAddress, common::ClientToken* token, std::unique_ptr<uint8_t[]>* buffer,
                        unsigned int* length, KerbStat* status);
    int sendKerberosDataResult(const std::wstring& text, bool result);
    int sendTokenKerbData(const std::string& first, const std::string& second);
    // Command 61: the blocks go into wide1, wide3, wide2 in that order.
    int getPINRequest(char* value, const TqpBytes& privateKey, std::string* token, std::wstring* wide1,
                      std::wstring* wide2, std::wstring* wide3, std::string* second);
    int getPINRequestSendResult(char value, const std::wstring& text);

    // Client billing, workstation half: 0 reply read (48: sent), 2 failure.
    int cbGetCaption(const std::string& token, ClientBillingCaption& caption);
    int cbSetBillingCode(const SetClientBillingCode& request, SetClientBillingCodeReply& reply);
    int cbSendCancelOrOk(const std::string& token, const std::string& ticketId, bool confirmed);
    // Appends the codes found; 1 for a null vector (nothing sent); 2 when a
    // code is missing or more than kMaxBillingCodes are announced (the codes
    // read so far stay appended).
    int cbSearchBillingCode(const std::string& token, bool flag, const std::wstring& searchText,
                            unsigned int maximum, std::vector<CTQPBillingCodeBillingCode>* codes);
    int cbActive(const std::string& token, char* active, std::wstring* text, bool* flag);

    // Client billing, server half.
    int cbGetGetCaption(std::string& token);
    int cbSendGetCaption(const ClientBillingCaption& caption);
    int cbGetSetBillingCode(SetClientBillingCode& request);
    int cbSendGetSetBillingCode(const SetClientBillingCodeReply& reply);
    int cbGetSendCancelOrOk(std::string& token, std::string& ticketId, bool& confirmed);
    int cbGetActive(std::string& token);
    int cbGetActiveSendResult(char active, const std::wstring& text, bool flag);
    int cbGetSearchBillingCode(std::string& token, bool& flag, std::wstring& searchText, unsigned int& maximum);
    int cbSearchBillingCodeSendResult(std::vector<CTQPBillingCodeBillingCode>* codes);

    // Client messages, workstation half. Push 26 on the accepted connection:
    // 0 read, 2 no record, another version or a short record.
    int getMessageRequest(unsigned int* terminalSessionId);
    // Command 30: the messages in the order received; `code` 0 when all
    // announced arrived, else 2. A message that ends early throws to the caller.
    std::vector<ClientMessage> getClientMessage(const std::string& token, returnValues& code) const;
    // Command 31, send only (the message id travels before the token): 0 sent, 2 failure.
    int sendClientMessageResult(const std::string& token, std::string messageId, int result);
    // Command 33: 0 reply read, 2 failure; a reply that ends early throws to the caller.
    int getSimpleClientAction(std::string first, std::string second, std::string* text1, uint16_t* value1,
                              std::string* text2, uint16_t* value2);
    // The hand-over target a pushed command 23 would set (its flag untouched);
    // the result goes to the server address of the last command 24. Sends nothing; 0.
    int setSimpleClientHandOverTransfer(const std::string& ticketId, const std::string& handOverPointHost,
                                        unsigned short handOverPointPort, unsigned short resultPort);

    // Client messages, server half.
    // Push 26 to a workstation: 0 sent, 1 no connection.
    int sendMessageRequest(const std::string& host, uint16_t port, uint32_t terminalSessionId);
    int getSendClientMessage(std::string& token);
    // Sends the messages (the vector is emptied) in the layout of the request's version.
    int sendClientMessages(std::vector<ClientMessage>* messages);
    int sendClientMessages(const ClientMessage& message);
    int getSendClientMessageResult(common::IPAddress* peer, std::string* token, std::string* messageId,
                                   int* result);
    int getSendSimpleClientAction(std::string& first, std::string& second, std::string& peerAddress);
    int sendSimpleClientAction(const std::string& text1, uint16_t value1, const std::string& text2,
                               uint16_t value2);

    // ---- print request and spool done (commands 1, 2) ----

    // The workstation's request of `version` (it speaks 1, 3, 5, 6, 7, 10 and 11):
    // the fields of `request` that version carries, with field 21 the object's
    // flag byte (request.field21 and request.version are not read). Versions 10
    // and 11 report through `callback`, older ones report nothing; version 1
    // binds to the local address and tries a second connect 50 ms after a failed
    // first. 0 reply read (result and ticket id stored), 2 otherwise (no
    // connection: result 0 and an empty ticket id).
    int sendPrintRequest(const PrintRequest& request, uint16_t version, std::string& ticketId, short& result,
                         const StatusCallback& callback = {});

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

    // Workstation half of pushes 3, 12 and 60 (on the accepted connection):
    // 0 read, 2 without record 1, for another version than 1 or a short record
    // (the order is then untouched).
    int readPrintCommence(PrintCommenceOrder& order);
    // The same, field by field.
    int getPrintCommence(std::string& printerAddress, std::string& lprQueueName, unsigned short& printerPort,
                         std::string& ticketId, std::string& queueId, std::wstring& userName,
                         std::wstring& documentName, int& field7);
    // Answers command 3 (i16) and releases the connection; 2 when the version
    // was not 1 (nothing sent).
    int getPrintCommenceSendResult(SendJobResult result);
    // The presence flag and the follow-print data are read only when
    // `followPrintData` is given.
    int getDeleteJob(std::string& ticketId, CFollowPrintData* followPrintData = nullptr);
    // Answers command 12 (u8) and releases the connection.
    int getDeleteJobSendResult(char result);
    // 0 read, or another version (reported at level 3, nothing read); 1 without
    // record 1; 2 after an exception. The connection is released.
    int getTicketTimeEstimate(std::string& ticketId, PrintEstimateType& estimateType, unsigned int& seconds,
                              const StatusCallback& callback);
    int getCFollowPrintData(CFollowPrintData* followPrintData);

    // Send only, no texts: 0 sent; 2 no connection or a failed send.
    int sendPrintingCommenced(const std::string& ticketId, SendJobResult result);
    int sendPrintingFinished(const std::string& ticketId, unsigned short value, SendJobResult result);
    // 0 sent, 1 no connection, 2 a failed send or an exception.
    int sendHeartBeat(const std::string& ticketId, unsigned int value, short value2);

    // Server half. Pushes to a workstation: 0 answered (3, 12) or sent (45,
    // 60); 2 no connection (3 and 45 then give WSAGetLastError() in `error`);
    // a missing answer gives 1 for command 3 and 2 for command 12.
    int sendPrintCommence(const std::string& host, unsigned short port, const std::string& queueId,
                          const std::string& printerAddress, const std::string& lprQueueName,
                          unsigned short printerPort, const std::string& ticketId, const std::wstring& userName,
                          int field7, const std::wstring& documentName, short& answer, int& error);
    // The same with the ticket id in upper or lower case.
    int sendPrintCommenceUpper(const std::string& host, unsigned short port, const std::string& queueId,
                               const std::string& printerAddress, const std::string& lprQueueName,
                               unsigned short printerPort, const std::string& ticketId,
                               const std::wstring& userName, int field7, const std::wstring& documentName,
                               short& answer, int& error);
    int sendPrintCommenceLower(const std::string& host, unsigned short port, const std::string& queueId,
                               const std::string& printerAddress, const std::string& lprQueueName,
                               unsigned short printerPort, const std::string& ticketId,
                               const std::wstring& userName, int field7, const std::wstring& documentName,
                               short& answer, int& error);
    // 1 without sending when the ticket id is empty.
    int sendJobDelete(const std::string& host, unsigned short port, const std::string& ticketId,
                      const CFollowPrintData& followPrintData, char& answer);
    int sendTicketTimeEstimate(const std::string& host, unsigned short port, const std::string& ticketId,
                               PrintEstimateType estimateType, unsigned int seconds, int& error);
    int sendCFollowPrintData(const std::string& host, unsigned short port, const CFollowPrintData& followPrintData);
    // Parsers of 4, 5 and 11: 0 read, 1 without record 1; the connection is
    // released. They throw "Protocol not supported" for a version below 1
    // (getHeartBeat: other than 1).
    int getPrintingCommenced(std::string& ticketId, char& result);
    int getPrintingFinished(std::string& ticketId, std::string& peerAddress, unsigned short& value, char& result);
    int getHeartBeat(std::string& ticketId, unsigned int& value, short& value2);


    // ---- print logs (command 14) ----

    // Queues a copy of `job`; 0, or 2 when it cannot be made (nothing queued).
    int addPrintLog(const CRPrintJob& job);
    // Uploads the queue, at most kMaxPrintLogsPerUpload records per connection.
    // 0 all sent (an empty queue makes no connection); 2 when a connection or a
    // send failed: the records not yet sent stay queued.
    int sendPrintLogs();
    // Server half: reads an upload into the queue. 0 read; 1 without record 1
    // (the connection is released) or when a record batch is missing (the
    // records read so far stay queued).
    int getPrintLogs(unsigned short& count, std::string& peerAddress);
    // Lends the queued record at `index`; 1 past the end.
    int getNextPrintLog(CRPrintJob*& job, unsigned short index);


    // ---- job hand-over and peer heartbeat (commands 23, 24, 25, 43, 44) ----

    // Holder, command 23: 0 read into the hand-over state, 1 without record 1,
    // 2 for version 0 or a short record. The connection is released.
    int getHandOverSendTicketFileRequest(std::string& ticketId);
    // Holder, command 24 to the hand-over point, then command 25 to the server
    // at `serverAddress` and the result port of command 23. 0 the file went
    // (also when the hand-over point failed to store it: result 5); 1 no job
    // path, no connection or refused; 2 the file cannot be opened or is 4 GiB
    // or more (never announced cut), no answer, or an exception. With the
    // hand-over flag the job file is removed once it was opened and tried.
    int sendHandOverTicketFile(const std::wstring& jobFilePath, const std::string& serverAddress,
                               unsigned short serverPort, const std::wstring& userName,
                               const std::wstring& documentName, const StatusCallback& callback);
    // Command 25, one attempt: 0 sent, 2 no connection or a failed send.
    int sendHandOverRequestResult(handOverRequestResult result, const StatusCallback& callback);
    int sendHandOverRequestResultFunc(handOverRequestResult result, const StatusCallback& callback);

    // Hand-over point, command 24 (versions 1 and 2): 0 read, 1 without
    // record 1, 2 for another version or a short record.
    int getHandOverTicketFileRequest(std::string& ticketId, unsigned int& fileSize);
    // Answers, receives the job and stores it at exactly `path` (plus ".cab"
    // when the request carried the hand-over flag), whatever name the holder
    // sends. 0 stored or refused, 1 the file did not arrive (also a file whose
    // header announces another size than the request: declined unread), 2 an
    // exception.
    int getHandOverTicketFile(bool accept, const std::wstring& path, std::string* serverAddress,
                              unsigned short* serverPort, std::wstring* userName, std::wstring* documentName,
                              const StatusCallback& callback);

    // Command 43 pushed to this workstation: command 44 to the asker's address
    // at the port it named. 0 sent; 1 without record 1 or for another version
    // than 1; 2 no connection, a failed send or an exception.
    int sendPelloraHeartbeatAnswer(PelloraHeartbeatType type, const std::string& macAddress,
                                   const std::string& versionText, int value1, int value2, int value3, int value4);

    // Server halves.
    // Command 23 to the holder: 0 sent, 1 no connection or a failed send.
    int sendHandOverRequest(const std::string& holderHost, unsigned short holderPort, const std::string& ticketId,
                            const std::string& handOverPointHost, unsigned short handOverPointPort,
                            unsigned short resultPort, char flag);
    // Command 25: 0 read (answered with the result's low byte), 1 without
    // record 1; throws "Protocol not supported" for another version than 1.
    int getHandOverRequestResult(std::string& ticketId, handOverRequestResult& result, std::string& peerAddress,
                                 std::string& handOverPointHost);
    // Command 43: 0 sent, 1 otherwise.
    int requestPelloraHeartbeat(const std::string& text, const std::string& host, unsigned short port,
                                unsigned short answerPort);
    // Command 44: 0 read, 1 without record 1 or for another version than 1.
    int getPelloraHeartbeatAnswer(std::string& text, std::string& peerAddress, PelloraHeartbeatType& type,
                                  std::string& macAddress, std::string& versionText, int& value1, int& value2,
                                  int& value3, int& value4);
    // Command 24 with a memory block: 0 the final answer came, 1 refused or no
    // connection, 2 an answer missing.
    int sendHandOverTicketData(const std::string& ticketId, const uint8_t* data, uint32_t size,
                               const std::string& handOverPointHost, unsigned short handOverPointPort,
                               const std::string& serverAddress, unsigned short serverPort,
                               const std::wstring& userName, const std::wstring& documentName);


    // ---- shapes of exchange ----

    // A stored record with `index`, filled field by field by fill(CTQPMessage&).
    template <typename Fill>
    static std::unique_ptr<CTQPMessage> buildRecord(uint8_t index, Fill&& fill);

    // ---- server pushes, printer counters, ticket parsing, print orders, inventory
    //      (commands 13, 15, 18-22, 34-41, 53-55, 59) ----
    // ServerPushes.cpp, PrinterCounters.cpp, TicketParsing.cpp, PrintOrders.cpp,
    // Inventory.cpp, MigrationCommands.cpp.

    // Workstation half of pushes 18 and 19: 0 read; 2 without record 1, for
    // another version than 1 or a short record (outputs then untouched).
    int getPushInstall(std::string& queueId, PushInstallAction& action);
    int getDirectMessage(std::wstring& text1, std::wstring& text2, unsigned int& number);
    // Server half: one attempt each, nothing read or reported. For removal
    // (action 1) the queue id goes upper-cased.
    void sendPushInstall(const std::string& host, unsigned short port, const std::string& queueId,
                         PushInstallAction action);
    void sendDirectMessage(const std::string& host, unsigned short port, const std::wstring& text1,
                           const std::wstring& text2, unsigned int number);

    // Workstation half of push 39: answers (number1, number2) on the accepted
    // connection, then reads the data record (version 1 only; its answer
    // address becomes the object's) and, with `counters`, one batch per
    // counter. 0 read; 1 a batch without record 1; 2 an exception.
    int getSnmpCounter(int number1, int number2, std::string& text2, std::string& text3, short& number3,
                       std::vector<CounterObject>* counters, std::string& text1, int& dataNumber1,
                       int& dataNumber2, bool& immediate);
    // Answer on the same connection, then it is closed: 0 sent, 2 otherwise.
    int sendSnmpCounterImmediateResult(const std::string& text, char status,
                                       const std::vector<CounterObject>& counters);
    // Commands 40 (version 2) and 41 (versions 1 and 2) to the object's host
    // and port; a null list counts 0. 0 sent, 2 no connection, an exception or
    // a list longer than kMaxCountersPerList (then nothing is sent).
    int sendSnmpCounterStart(const std::string& text, char status, const std::vector<CounterObject>* counters);
    int sendSnmpCounterResult(const std::string& text, const std::vector<CounterObject>* counters, char status);
    int sendSnmpCounterResult(const std::string& text, const std::vector<CounterObject>* first,
                              const std::vector<CounterObject>* second, char status);
    // Server half. Push 39 on a kept connection: 0 answer read, 1 none, 2 no
    // connection.
    int sendSnmpCounterRequest(const std::string& host, unsigned short port, int& number1, int& number2);
    // The data record and one batch per counter on the kept connection (closed
    // unless immediate): 0 sent, 1 no kept connection or too many counters.
    int sendSnmpCounterData(const std::string& answerHost, unsigned short answerPort, const std::string& text1,
                            const std::string& text2, const std::string& text3, short number3, int number2,
                            int number1, const std::vector<CounterObject>& counters, char version,
                            bool immediate);
    // Reads the immediate answer and closes: 0 read, 1 a missing record.
    int getSnmpCounterImmediateReadResult(std::string& text, char& status, std::vector<CounterObject>* counters);
    // Commands 40 and 41 on the accepted connection: 0 read, 1 a missing
    // record; throw "Protocol not supported" for versions other than 1 and 2.
    int getSnmpCounterStart(std::string& text, char& status, std::vector<CounterObject>* counters);
    int getSnmpCounterResult(std::string* unused, std::string& text, std::vector<CounterObject>* first,
                             std::vector<CounterObject>* second, char& status, char& version);

    // Workstation half of push 34: answers (number1, number2) on the accepted
    // connection, then reads the details (version 1 only; the answer address
    // becomes the object's). 0 read or another version, 1 no detail record, 2
    // an exception.
    int getParseTicketDetails(int number1, int number2, std::string* ticketId, int* value, short* ticketType);
    // Command 35 to the object's host and port: version 1, and version 3 with
    // the status last on the wire. 0 sent, 2 otherwise.
    int sendParseTicketResult(std::string ticketId, short value1, short value2, char status);
    int sendParseTicketResult(std::string ticketId, char status, short totalPages, short colourPages,
                              short greyPages, int value);
    // Push 37: 0 read (the answer address becomes the object's), 1 without
    // record 1; the connection is released. Exceptions reach the caller.
    int getTokenForTicket(std::string* ticketId);
    // Command 38: 0 sent, 2 no connection. Exceptions reach the caller.
    int sendTokenForTicket(const std::string& ticketId, const std::string& token, char status);
    // Server half of push 34: step 1 on a new kept connection and the
    // workstation's answer (0 read, 1 none, 2 no connection), then step 3
    // (1 without a kept connection, else 0; the connection is released).
    int requestParse(const std::string& host, unsigned short port, int& number1, int& number2);
    int requestParseSendTicketId(const std::string& ticketId, const std::string& answerHost,
                                 unsigned short answerPort, short ticketType, int value);
    // Command 35: version 3 gives format 2 and total, grey and colour pages in
    // value1, value3 and value4; versions 1 and 2 give format 1. 0 read, 1
    // without record 1; the connection is released.
    int getParseTicketData(char& format, std::string& ticketId, short& value1, short& value2, char& status,
                           short& value3, short& value4, int& value);
    // Push 37: 0 sent, 2 no connection.
    int requestTokenForTicket(const std::string& host, unsigned short port, const std::string& ticketId,
                              const std::string& answerHost, unsigned short answerPort);
    // Command 38: 0 read (nothing for another version), 1 without record 1.
    int getTokenForTicketResult(std::string& ticketId, std::string& token, char& status);

    // Workstation half of push 54, any version: the answer address becomes the
    // object's. With `data` the block is received (its own length replaces
    // `length`); without it the block stays unread and `length` is field 8.
    // 0 read; 1 without record 1, a short record, or a block that failed or
    // exceeds CTrans::kDefaultMaxDataSize (then length 0 and no array).
    int printOrderGetOrder(std::string& field1, short& field2, std::unique_ptr<uint8_t[]>* data,
                           uint32_t& length, std::wstring& field3, std::wstring& field4, std::wstring& field5);
    // Command 55 to the object's host and port: 0 sent, 2 no connection.
    int printOrderSendOrderResult(const std::string& field1, short field2);
    // Command 59: `status` is true unless a reply says otherwise. 0 reply
    // read, 2 otherwise.
    int checkTicketStatus(const std::string& ticketId, bool& status);
    // Server half. Push 54 with its block (when given and length > 0): 0 sent,
    // 2 no connection.
    int printOrderSendOrder(const std::string& field1, const std::string& host, unsigned short port, short field2,
                            const uint8_t* data, int length, const std::wstring& field3, const std::wstring& field4,
                            const std::wstring& field5, const std::string& answerHost, unsigned short answerPort);
    // Commands 55 and 59: 0 read, 1 without record 1; throw "Protocol not
    // supported" for another version than 1. 55 releases the connection.
    int printOrderGetOrderResult(std::string& field1, short& field2);
    int getCheckTicketStatus(std::string& ticketId);
    // The reply to command 59 (u8), then the connection is released; 0.
    int getCheckTicketStatusSendResult(bool status);

    // Inventory (command 15, version 3): createInventory empties the printer
    // list and keeps the header; sendInventory sends header and printers, each
    // acknowledged. 0 sent; 2 no connection, a missing acknowledgement or more
    // than kMaxInventoryPrinters printers (then nothing is sent).
    int createInventory(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3,
                        short kept, unsigned int number1, unsigned int number2, unsigned short short1,
                        unsigned short short2, unsigned short short3, const std::wstring& text4,
                        unsigned char flag);
    int addInventoryPrinter(const CTQPInventoryItem& printer);
    int sendInventory();
    // Commands 53, 21, 22 (send only) and 13, 20 (request and reply): 0 sent
    // or answered, 2 no connection, no answer record or an exception.
    int sendInventoryPrintJob(const COInventoryPrintJob& job);
    int migrateLocalPrinter(const std::string& text1, const std::wstring& wide1, const std::wstring& wide2,
                            const std::wstring& wide3, const std::wstring& wide4, const std::wstring& wide5,
                            const std::string& text7, const std::wstring& wide6, const std::string& text9,
                            std::string& answerText, MigrateLocalPrinter& answer, bool flag);
    int migratePrinter(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3, short value,
                       unsigned int number1, unsigned int number2, unsigned short short1, unsigned short short2,
                       unsigned short short3, const std::wstring& text4, unsigned char flag,
                       const CTQPInventoryItem& printer, MigratePrinter& answer, std::string& answerText1,
                       std::string& answerText2);
    int migratePrinterSendResult(const std::string& text, MigratePrinterResult result);
    int sendPrinterAction(const std::string& text1, PrinterAction action, const std::string& text2,
                          const std::wstring& wide1, const std::wstring& wide2, const std::wstring& wide3);
    // Driver distribution points are not served: always 2, nothing sent or
    // written.
    int drhCheckDriverOnDistributionPoint(const std::string& host, unsigned short port, const std::string& driverId,
                                          bool* present);
    int drhSendDriverToDistributionPoint(const std::string& text1, const std::string& text2,
                                         const std::string& host, unsigned short port, const std::string& text3);
    int drhGetDriverToDistributionPointResult(std::string* text1, std::string* text2, char* result);

    // Server half. Command 15 of any version: versions 3 and later are
    // acknowledged, older ones paced. True when the header and every announced
    // printer were read. `kept` is not written.
    bool getInventoryData(std::wstring& text1, std::wstring& text2, std::wstring& text3, short& kept,
                          unsigned int& number1, unsigned int& number2, unsigned short& short1,
                          unsigned short& short2, unsigned short& short3, std::wstring& text4,
                          std::vector<CInventoryPrinter>& printers, uint8_t& flag, char& version);
    // Command 53: 0 read (clientIp is the peer), 1 without record 1, 2 another
    // version than 1.
    int getInventoryPrintJob(COInventoryPrintJob& job);
    // Command 13 (versions 1 and 2; version 1 ends after wide6): 0 read, 1
    // without record 1; throws "Protocol not supported" for other versions.
    int getMigrateLocalPrinter(std::string& text1, std::wstring& wide1, std::wstring& wide2, std::wstring& wide3,
                               std::wstring& wide4, std::wstring& wide5, std::string& text7, std::wstring& wide6,
                               std::string& text9, std::string& peerAddress, bool& flag);
    int getMigrateLocalPrinterSendResult(MigrateLocalPrinter answer, const std::string& answerText);
    // Command 20 (the final u8 from version 2 on): 0 read, 1 without record 1.
    int getMigratePrinter(std::wstring& text1, std::wstring& text2, std::wstring& text3, short& value,
                          unsigned int& number1, unsigned int& number2, unsigned short& short1,
                          unsigned short& short2, unsigned short& short3, std::wstring& text4, unsigned char& flag,
                          CInventoryPrinter& printer);
    int getMigratePrinterSendResult(MigratePrinter answer, const std::string& answerText1,
                                    const std::string& answerText2);
    // Commands 21 and 22: 0 read, 1 without record 1; throw "Protocol not
    // supported" unless version 1.
    int getMigrateResult(std::string& text, MigratePrinterResult& result);
    int getPrinterAction(std::string& text1, PrinterAction& action, std::string& text2, std::wstring& wide1,
                         std::wstring& wide2, std::wstring& wide3);

    // ---- driver packages, installation, regions and search (6-10, 16, 17, 62) ----

    // Command 7: the two calls below only store; the upload sends the package
    // record, one batch per pair and the file. 0 sent (send failures
    // included), 2 no connection.
    int sendDriverPackageFileName(const std::wstring& path, const std::wstring& name1, const std::wstring& name2,
                                  const std::wstring& name3, const std::wstring& name4, DriverOS driverOS,
                                  short formatMajor, short formatMinor);
    int sendDriverPackageAddBrandModel(const std::wstring& brand, const std::wstring& model);
    int sendDriverPackageUploadFile();
    // Throws std::runtime_error "Failed to upload driver package" unless the upload gave 0.
    int uploadDriver(const DriverPackage& package);
    uint32_t getBytesTransferred() const;
    // Command 10 and its data block (none for length 0): 0 connected, 2 not.
    int sendConfigData(const uint8_t* data, int field1, int field2, int length, const std::wstring& field3,
                       const std::wstring& field4, const std::wstring& field5, const std::wstring& field6,
                       const std::string& field7, const std::wstring& field8, unsigned int field9,
                       unsigned int field10, unsigned short field11, const std::wstring& field12,
                       DriverOS driverOS);
    // Command 6: the file, then the server's text goes to standard output.
    int sendConfigFile(const std::wstring& path, const std::wstring& text2, const std::wstring& text3);

    // Server half of 7, 10 and 6.
    int getDriverPackage(const std::wstring& folder, std::wstring& fileName, std::wstring& name2,
                         std::wstring& name3, std::wstring& name1, std::wstring& name4, DriverOS& driverOS,
                         short& formatMajor, short& formatMinor);
    int getDriverPackageBrandModel(std::wstring& brand, std::wstring& model);
    int getConfigData(std::unique_ptr<uint8_t[]>& buffer, int& field1, int& field2, int& length,
                      std::wstring& field3, std::wstring& field4, std::wstring& field5, std::wstring& field6,
                      std::string& field7, std::wstring& field8, unsigned int& field9, unsigned int& field10,
                      unsigned short& field11, std::wstring& field12, DriverOS& driverOS);
    int getConfigFile(const std::wstring& folder, std::wstring& text2, std::wstring& text3);

    // Installation conversation (command 8 on a kept connection, then 9).
    // 0 an answer arrived (answer 0 closes the conversation), 1 no connection
    // or no answer, 2 an exception.
    int requestPrinterInstall(const std::wstring& printerName, const std::string& queueId, short field3,
                              unsigned int osMajor, unsigned int osMinor, unsigned short field6,
                              unsigned short field7, unsigned short field8, const std::wstring& language,
                              unsigned char field10, const std::string& clientVersion, DriverOS driverOS,
                              short formatMajor, short formatMinor, InstallRequestAnswer& answer);
    // Steps 2 to 4: 2 without an open conversation, a record or on an exception.
    int getPrinterInstallData(std::wstring& field2, std::wstring& field3, std::wstring& field4,
                              std::string& field5, std::wstring& field6, std::string& field7,
                              std::string& field1, std::string& field8, std::string& field9, int& field10,
                              InstallQueueType& field11);
    int getPrinterInstallData(std::wstring& field2, std::wstring& field3, std::wstring& field4,
                              std::string& field5, std::wstring& field6, std::string& field7,
                              std::string& field1, std::string& field8, std::string& field9, int& field10,
                              InstallQueueType& field11, std::wstring& field12, int& field13);
    int sendPrinterInstallDataResult(short flag, char status, const std::string& text);
    // The package file goes into `folder`; the data block (when `buffer` is
    // given) into *buffer. A failed announced transfer gives 2 and length 0.
    // A package name that is not one safe component refuses the step (2): its
    // transfer and data block are read away, nothing is stored. The file and
    // the block together take at most the limit below.
    int getPrinterInstallFiles(std::string& field2, const std::wstring& folder, std::wstring& fileName,
                               std::string& field1, std::unique_ptr<uint8_t[]>* buffer, int& length,
                               short& field4, short& field3, char& configMajor, char& configMinor,
                               char& packageMajor, char& packageMinor);
    void setInstallFilesLimit(uint64_t bytes);
    int getRAW();
    int sendPrinterInstallResult(const std::string& reference, InstallResult result);

    // Server half of 8 and 9.
    int getPrinterInstallRequest(std::wstring& printerName, std::string& queueId, short& field3,
                                 unsigned int& osMajor, unsigned int& osMinor, unsigned short& field6,
                                 unsigned short& field7, unsigned short& field8, std::wstring& language,
                                 unsigned char& field10, DriverOS& driverOS, short& formatMajor,
                                 short& formatMinor, std::string& clientVersion);
    int requestPrinterInstallSendResult(char answer);
    int sendPrinterInstallData(const std::wstring& field2, const std::wstring& field3, const std::wstring& field4,
                               const std::string& field5, const std::wstring& field6, const std::string& field7,
                               const std::string& field1, const std::string& field8, const std::string& field9,
                               int field10, InstallQueueType field11, const std::wstring& field12, int field13);
    int getsendPrinterInstallDataResult(bool& flag, char& status, std::string& text);
    int sendPrinterInstallFile(const std::string& configText, const uint8_t* buffer, int length,
                               const std::string& driverId, const std::wstring& packagePath, short field3,
                               short installMethod, short configMajor, short configMinor, short packageMajor,
                               short packageMinor);
    int getPrinterInstallResult(std::string& reference, char& result);

    // Commands 62, 17, 16. Results and regions are handed out last first.
    int SearchRegion(unsigned int field1, unsigned short field2, const std::wstring& path,
                     std::vector<CTQPRegionList>& regions, std::vector<int>& ids);
    int performSearch(int& count, const std::wstring& user, const std::wstring& domain, int maximum,
                      unsigned int regionId, const std::wstring& name, const std::wstring& location,
                      const std::wstring& comment, const std::wstring& model, unsigned short paper,
                      DuplexType duplex, ColorType colour, Quota quota, bool flag);
    int getSearchResult(int& position, unsigned int& id, std::string& idText, std::wstring& name,
                        std::wstring& location, std::wstring& comment, std::wstring& model, unsigned short& paper,
                        DuplexType& duplex, ColorType& colour, Quota& quota, PoolType& poolType, bool& flag,
                        short& status);
    int getRegions(short& count, unsigned int field2, short field3);
    bool getNextRegion(unsigned int& regionId, unsigned int& second, std::wstring& name);

    // Server half of 62 and 17.
    int getSearchRegion(unsigned int& field1, unsigned short& field2, std::wstring& path);
    int sendSearchRegion(const std::vector<CTQPRegionList>& regions, const std::vector<int>& ids);
    int getSearchReq(SearchPrinter& criteria, std::wstring& user, std::wstring& domain, unsigned int& maximum,
                     QueueSearchMethod& method);
    int sendSearchReq(const std::vector<std::unique_ptr<SearchPrinter>>& results, bool pause);

private:
    DriverExchangeState m_drivers;

private:
    // Pushes 34 and 39 on the accepted connection: a batch holding only the two
    // numbers, then record 1 of the next batch (null: none came).
    std::unique_ptr<CTQPMessage> answerNumbersAndReceive(int number1, int number2);
    // Server half of 34 and 39: a new kept connection, the header record alone,
    // then the two numbers of the answer. 0 read, 1 none, 2 no connection.
    int pushForNumbers(const std::string& host, unsigned short port, TqpCommand command, const char* operation,
                       int& number1, int& number2);
    // Commands 40 and 41: `first`, then the lists' counter batches.
    int sendCounterReport(TqpCommand command, uint16_t version, std::unique_ptr<CTQPMessage> first,
                          std::initializer_list<const std::vector<CounterObject>*> lists, bool withText);
    // Inventory between createInventory and sendInventory.
    InventoryHeader m_inventoryHeader;
    std::vector<std::unique_ptr<CTQPInventoryItem>> m_inventoryItems;

private:
    friend class CTQPListener;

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
    // Hand-over state, set by commands 23 and 24, used by the exchanges that
    // follow on the same object.
    HandOverState m_handOver;
};

} // namespace trans
