// The server's halves of the protocol: what the print-management server
// reads from the workstation and answers, and the pushes it sends. Only the
// test server (tests/support/tqpserver) and the fuzz targets use them.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommCore.h"
#include "common/trans/CTQPCommClass/ClientExchangeTypes.h"
#include "common/trans/CTQPCommClass/DriverTypes.h"
#include "common/trans/CTQPCommClass/HandOverTypes.h"
#include "common/trans/CTQPCommClass/Inventory.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"
#include "common/trans/CTQPCommClass/ServerPushTypes.h"
#include "common/trans/CTQPCommClass/TqpBytes.h"
#include "common/trans/CTQPCommClass/TqpCommands.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CFollowPrintData;
struct ClientSessionInfo;

namespace common {
class ClientToken;
class IPAddress;
} // namespace common

namespace trans {

struct ClientBillingCaption;
struct ClientMessage;
struct CRPrintJob;
struct CTQPBillingCodeBillingCode;
struct SetClientBillingCode;
struct SetClientBillingCodeReply;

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

class CTQPServerSide : public virtual CTQPCommCore, public IPrintRequestParser, public IClientSessionComm {
public:
    // Closes the accepted connection without an answer: the workstation finds
    // no reply and prints on its own.
    void disconnectAbruptlyToTriggerRedundancyPrintOnClient() override;

    int getStartClientSession(ClientSessionInfo& info) override;
    int getStartClientSessionSendResult(common::ClientToken token) override;
    int getRefreshClientSessionParameters(common::IPAddress& address, common::ClientToken& token) override;
    int sendRefreshClientSessionResult(bool valid) override;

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

    // Server half: reads an upload into the queue. 0 read; 1 without record 1
    // (the connection is released) or when a record batch is missing (the
    // records read so far stay queued).
    int getPrintLogs(unsigned short& count, std::string& peerAddress);
    // Lends the queued record at `index`; 1 past the end.
    int getNextPrintLog(CRPrintJob*& job, unsigned short index);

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

    // Server half: one attempt each, nothing read or reported. For removal
    // (action 1) the queue id goes upper-cased.
    void sendPushInstall(const std::string& host, unsigned short port, const std::string& queueId,
                         PushInstallAction action);
    void sendDirectMessage(const std::string& host, unsigned short port, const std::wstring& text1,
                           const std::wstring& text2, unsigned int number);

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

    // Server half of 62 and 17.
    int getSearchRegion(unsigned int& field1, unsigned short& field2, std::wstring& path);
    int sendSearchRegion(const std::vector<CTQPRegionList>& regions, const std::vector<int>& ids);
    int getSearchReq(SearchPrinter& criteria, std::wstring& user, std::wstring& domain, unsigned int& maximum,
                     QueueSearchMethod& method);
    int sendSearchReq(const std::vector<std::unique_ptr<SearchPrinter>>& results, bool pause);

protected:
    CTQPServerSide() = default;

private:
    // Server half of 34 and 39: a new kept connection, the header record alone,
    // then the two numbers of the answer. 0 read, 1 none, 2 no connection.
    int pushForNumbers(const std::string& host, unsigned short port, TqpCommand command, const char* operation,
                       int& number1, int& number2);
};

} // namespace trans
