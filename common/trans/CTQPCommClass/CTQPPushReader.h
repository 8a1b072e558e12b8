// What the workstation reads from the server's pushes on the connection that
// its listener accepted, and the answers that belong to those pushes: the
// operations the daemon's push listener calls.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommCore.h"
#include "common/trans/CTQPCommClass/HandOverTypes.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "common/trans/CTQPCommClass/ServerPushTypes.h"
#include "common/trans/CTQPCommClass/TqpCommands.h"
#include "common/trans/CTQPCommClass/TqpStatus.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CFollowPrintData;

namespace trans {

class CTQPPushReader : public virtual CTQPCommCore {
public:
    // Push 26 (client messages are waiting) on the accepted connection: 0 read,
    // 2 no record, another version or a short record.
    int getMessageRequest(unsigned int* terminalSessionId);

    // ---- print release and job state (pushes 3, 12, 45, 60) ----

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
    // The result the last sendHandOverTicketFile reported to the server (also
    // when that report did not arrive); none before the first and after an
    // attempt that ended in an exception. Only HANDOVER_OK means the hand-over
    // point stored the job.
    std::optional<handOverRequestResult> handOverResult() const { return m_handOverResult; }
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

    // ---- queue pushes, printer counters, ticket parsing, print orders
    //      (pushes 18, 19, 34, 37, 39, 54 and their answers 35, 38, 40, 41, 55) ----

    // Workstation half of pushes 18 and 19: 0 read; 2 without record 1, for
    // another version than 1 or a short record (outputs then untouched).
    int getPushInstall(std::string& queueId, PushInstallAction& action);
    int getDirectMessage(std::wstring& text1, std::wstring& text2, unsigned int& number);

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

    // Workstation half of push 54, any version: the answer address becomes the
    // object's. With `data` the block is received (its own length replaces
    // `length`); without it the block stays unread and `length` is field 8.
    // 0 read; 1 without record 1, a short record, or a block that failed or
    // exceeds CTrans::kDefaultMaxDataSize (then length 0 and no array).
    int printOrderGetOrder(std::string& field1, short& field2, std::unique_ptr<uint8_t[]>* data,
                           uint32_t& length, std::wstring& field3, std::wstring& field4, std::wstring& field5);
    // Command 55 to the object's host and port: 0 sent, 2 no connection.
    int printOrderSendOrderResult(const std::string& field1, short field2);

protected:
    CTQPPushReader() = default;

private:
    std::optional<handOverRequestResult> m_handOverResult;

    // Pushes 34 and 39 on the accepted connection: a batch holding only the two
    // numbers, then record 1 of the next batch (null: none came).
    std::unique_ptr<CTQPMessage> answerNumbersAndReceive(int number1, int number2);
    // Commands 40 and 41: `first`, then the lists' counter batches.
    int sendCounterReport(TqpCommand command, uint16_t version, std::unique_ptr<CTQPMessage> first,
                          std::initializer_list<const std::vector<CounterObject>*> lists, bool withText);
};

} // namespace trans
