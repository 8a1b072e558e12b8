// Print release and job-state commands: print commence (3), printing commenced
// (4), printing finished (5), heartbeat (11), delete job (12), ticket time
// estimate (45) and follow-print data (60), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/CFollowPrintData.h"
#include "common/trans/CTQPCommClass/PlatformShims.h"
#include "common/trans/CTQPCommClass/PushShapes.h"

#include <cctype>
#include <utility>

namespace trans {

namespace {

// Markers of readAccepted outcomes that the caller turns into its own result.
constexpr int kNoRecord = -1;
// The markers are negative so that they cannot collide with 0, 1 and 2, the results
// getTicketTimeEstimate gives its caller.
constexpr int kOtherVersion = -2;

// Server-half parsers of 4, 5, 11: the connection is released once the record
// is read (or found missing); a refused version reaches the caller.
Accepted serverParse(uint16_t maxVersion)
{
    Accepted how;
    how.missingRecord = 1;
    how.releaseOnMissing = true;
    how.releaseAfterRead = true;
    how.minVersion = 1;
    // The two printing notices pass 0xFFFF and so take any version from 1 up; the heartbeat passes
    // 1 and takes version 1 alone.
    how.maxVersion = maxVersion;
    return how;
}

// A push to a workstation: one attempt, no texts.
Exchange pushTo(const std::string& host, uint16_t port, const char* operation)
{
    Exchange how;
    how.operation = operation;
    how.host = host;
    how.port = port;
    return how;
}

// Presence flag, then the fields when it is not 0.
void readOptionalFollowPrintData(CTQPMessage& record, CFollowPrintData& data)
{
    // The flag byte is consumed in either case. When it is 0, data is left as it was, so callers
    // pass in the values they want to keep.
    if (record.getChar() != 0)
        readFollowPrintData(record, data);
}

std::string changeCase(const std::string& text, int (*convert)(int))
{
    std::string out = text;
    // Conversion goes byte by byte, so the length stays the same. The step through unsigned char
    // is required: toupper and tolower are undefined for negative values other than EOF, which a
    // plain char above 127 can become.
    for (char& c : out)
        c = static_cast<char>(convert(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// ---- workstation half ----

int CTQPPushReader::readPrintCommence(PrintCommenceOrder& order)
{
    return readAccepted(shapes::workstationPush(), [&](CTQPMessage& record, uint16_t) {
        // Read whole before anything is handed out.
        PrintCommenceOrder read;
        // The order is that of the record built in sendPrintCommence, which differs from the
        // parameter order of getPrintCommence. Four narrow strings follow one another here, so a
        // swap would go unnoticed by the reader.
        read.printerAddress = record.getString();
        read.queueId = record.getString();
        read.lprQueueName = record.getString();
        read.ticketId = record.getString();
        read.printerPort = record.getShort();
        read.userName = record.getWString();
        read.field7 = record.getsInteger();
        read.documentName = record.getWString();
        order = std::move(read);
        return 0;
    });
}

int CTQPPushReader::getPrintCommence(std::string& printerAddress, std::string& lprQueueName,
                                    unsigned short& printerPort, std::string& ticketId, std::string& queueId,
                                    std::wstring& userName, std::wstring& documentName, int& field7)
{
    // Unpacks the struct form into separate outputs. They are touched only after a result of 0, so
    // a failed read leaves all eight unchanged.
    PrintCommenceOrder order;
    const int read = readPrintCommence(order);
    if (read != 0)
        return read;
    printerAddress = std::move(order.printerAddress);
    lprQueueName = std::move(order.lprQueueName);
    printerPort = order.printerPort;
    ticketId = std::move(order.ticketId);
    queueId = std::move(order.queueId);
    userName = std::move(order.userName);
    documentName = std::move(order.documentName);
    field7 = order.field7;
    return 0;
}

int CTQPPushReader::getPrintCommenceSendResult(SendJobResult result)
{
    try {
        // An answer is sent only for a version 1 push; with another version the call returns 2 and
        // sends nothing. The order must therefore have been read on this object before.
        if (m_version != 1)
            return 2;
        // The server's sendPrintCommence reads this as a signed short, so a result of -1 would
        // travel as 0xFFFF and arrive as -1.
        return answerAccepted(
            buildRecord(1, [&](CTQPMessage& r) { r.addShort(static_cast<uint16_t>(static_cast<int16_t>(result))); }));
    } catch (...) {
        return 2;
    }
}

int CTQPWorkstationSends::sendPrintingCommenced(const std::string& ticketId, SendJobResult result)
{
    Exchange how;
    how.operation = "sendPrintingCommenced";
    how.bindLocal = true;
    return sendOnly(kCmdPrintingCommenced, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            // The result byte comes first here but last in sendPrintingFinished.
            // getPrintingCommenced and getPrintingFinished rely on this difference, so the two
            // records must not be aligned on one side alone.
            r.addChar(static_cast<uint8_t>(result));
            r.addString(ticketId);
        });
    });
}

int CTQPWorkstationSends::sendPrintingFinished(const std::string& ticketId, unsigned short value, SendJobResult result)
{
    Exchange how;
    how.operation = "sendPrintingFinished";
    how.bindLocal = true;
    return sendOnly(kCmdPrintingFinished, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(ticketId);
            r.addShort(value);
            // One byte is sent, so just the low 8 bits of the result reach the server, which
            // returns them as a char.
            r.addChar(static_cast<uint8_t>(result));
        });
    });
}

int CTQPWorkstationSends::sendHeartBeat(const std::string& ticketId, unsigned int value, short value2)
{
    Exchange how;
    how.operation = "sendHeartBeat";
    // Gives a failed connection its own result, 1.
    how.connectFailure = 1;
    return sendOnly(kCmdHeartBeat, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(ticketId);
            r.addInteger(value);
            // Sent unsigned and read with getsShort in getHeartBeat, which keeps negative values.
            r.addShort(static_cast<uint16_t>(value2));
        });
    });
}

int CTQPPushReader::getDeleteJob(std::string& ticketId, CFollowPrintData* followPrintData)
{
    return readAccepted(shapes::workstationPush(), [&](CTQPMessage& record, uint16_t) {
        std::string ticket = record.getString();
        // With a null pointer the rest of the record is simply not read. Otherwise the fields are
        // read into a copy, which serves two ends: an exception leaves the caller's object whole,
        // and a presence flag of 0 returns it with its old values.
        if (followPrintData != nullptr) {
            CFollowPrintData data = *followPrintData;
            readOptionalFollowPrintData(record, data);
            *followPrintData = std::move(data);
        }
        // Assigned last, so the ticket changes only when the optional data has been read too.
        ticketId = std::move(ticket);
        return 0;
    });
}

int CTQPPushReader::getDeleteJobSendResult(char result)
{
    try {
        // Replies on the connection of the push read by getDeleteJob. sendJobDelete on the server
        // waits for this one byte and returns it as its answer.
        return answerAccepted(buildRecord(1, [&](CTQPMessage& r) { r.addChar(static_cast<uint8_t>(result)); }));
    } catch (...) {
        return 2;
    }
}

int CTQPPushReader::getTicketTimeEstimate(std::string& ticketId, PrintEstimateType& estimateType,
                                         unsigned int& seconds, const StatusCallback& callback)
{
    Accepted how;
    how.missingRecord = kNoRecord;
    how.releaseOnMissing = true;
    // Missing record and refused version get private markers instead of final results, because
    // each needs its own callback text, which is issued after the read below.
    how.minVersion = 1;
    how.maxVersion = 1;
    how.badVersion = kOtherVersion;
    how.releaseAfterRead = true;
    how.operation = "getTicketTimeEstimate";
    how.callback = callback;
    how.exceptionLevel = kStatusException;
    how.catchExceptions = true;
    how.failure = 2;
    const int result = readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        // Locals hold the three fields until all have been read, so the outputs change together or
        // not at all.
        std::string ticket = record.getString();
        const uint16_t type = record.getShort();
        const uint32_t estimate = record.getInteger();
        ticketId = std::move(ticket);
        estimateType = static_cast<PrintEstimateType>(type);
        seconds = estimate;
        return 0;
    });
    // The marker is translated into result 1. The callback is optional and is tested before it is
    // called, since calling an empty std::function throws.
    if (result == kNoRecord) {
        if (callback)
            callback("CTQPCommClass::getTicketTimeEstimate get message failed", 0, kStatusFailure);
        return 1;
    }
    if (result == kOtherVersion) {
        if (callback)
            callback("CTQPCommClass::getTicketTimeEstimate invalid protocol version", 0, kStatusException);
        // Zero here does not mean that an estimate was read: the three outputs still hold the
        // caller's values.
        return 0;
    }
    return result;
}

int CTQPPushReader::getCFollowPrintData(CFollowPrintData* followPrintData)
{
    return readAccepted(shapes::workstationPush(), [&](CTQPMessage& record, uint16_t) {
        // A null pointer accepts the push and ignores its content. Otherwise a copy is filled and
        // moved back, as in getDeleteJob, so a flag of 0 keeps the existing data.
        if (followPrintData != nullptr) {
            CFollowPrintData data = *followPrintData;
            readOptionalFollowPrintData(record, data);
            *followPrintData = std::move(data);
        }
        return 0;
    });
}

// ---- server half ----

int CTQPServerSide::sendPrintCommence(const std::string& host, unsigned short port, const std::string& queueId,
                                     const std::string& printerAddress, const std::string& lprQueueName,
                                     unsigned short printerPort, const std::string& ticketId,
                                     const std::wstring& userName, int field7, const std::wstring& documentName,
                                     short& answer, int& error)
{
    // Cleared up front so that a value from an earlier call cannot be taken for a failure of this
    // one.
    error = 0;
    Exchange how = pushTo(host, port, "sendPrintCommence");
    // A failed send or receive does not end the exchange by itself; the outcome depends on whether
    // a reply record is found, and without one the result is 1.
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    how.missingReply = 1;
    // WSAGetLastError passes on EAGAIN and turns other codes into 0. A refused connection
    // therefore leaves error at 0, and the return value has to be checked to detect it.
    how.onConnectFailed = [&error] { error = WSAGetLastError(); };
    return requestReply(
        kCmdPrintCommence, 1, how,
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) {
                // The printer address precedes the queue id on the wire, the reverse of the
                // parameter list. readPrintCommence depends on this order.
                r.addString(printerAddress);
                r.addString(queueId);
                r.addString(lprQueueName);
                r.addString(ticketId);
                r.addShort(printerPort);
                r.addWString(userName);
                r.addInteger(static_cast<uint32_t>(field7));
                r.addWString(documentName);
            });
        },
        [&](CTQPMessage& reply) {
            // Written only when a reply has arrived; on failure the caller's previous value stays,
            // so it is meaningful only with a result of 0.
            answer = reply.getsShort();
            return 0;
        });
}

int CTQPServerSide::sendPrintCommenceUpper(const std::string& host, unsigned short port, const std::string& queueId,
                                          const std::string& printerAddress, const std::string& lprQueueName,
                                          unsigned short printerPort, const std::string& ticketId,
                                          const std::wstring& userName, int field7,
                                          const std::wstring& documentName, short& answer, int& error)
{
    // Only the ticket id is converted, so "ab-12" is sent as "AB-12"; the queue, printer and user
    // names go out as given.
    return sendPrintCommence(host, port, queueId, printerAddress, lprQueueName, printerPort,
                             changeCase(ticketId, ::toupper), userName, field7, documentName, answer, error);
}

int CTQPServerSide::sendPrintCommenceLower(const std::string& host, unsigned short port, const std::string& queueId,
                                          const std::string& printerAddress, const std::string& lprQueueName,
                                          unsigned short printerPort, const std::string& ticketId,
                                          const std::wstring& userName, int field7,
                                          const std::wstring& documentName, short& answer, int& error)
{
    return sendPrintCommence(host, port, queueId, printerAddress, lprQueueName, printerPort,
                             changeCase(ticketId, ::tolower), userName, field7, documentName, answer, error);
}

int CTQPServerSide::getPrintingCommenced(std::string& ticketId, char& result)
{
    return readAccepted(serverParse(0xFFFF), [&](CTQPMessage& record, uint16_t) {
        // The result is read before the ticket id, as sendPrintingCommenced writes it.
        result = static_cast<char>(record.getChar());
        ticketId = record.getString();
        return 0;
    });
}

int CTQPServerSide::getPrintingFinished(std::string& ticketId, std::string& peerAddress, unsigned short& value,
                                       char& result)
{
    return readAccepted(serverParse(0xFFFF), [&](CTQPMessage& record, uint16_t) {
        // The address must be taken within the reader, because the connection is released once the
        // reader returns.
        peerAddress = getClientIp();
        ticketId = record.getString();
        value = record.getShort();
        result = static_cast<char>(record.getChar());
        return 0;
    });
}

int CTQPServerSide::getHeartBeat(std::string& ticketId, unsigned int& value, short& value2)
{
    return readAccepted(serverParse(1), [&](CTQPMessage& record, uint16_t) {
        ticketId = record.getString();
        value = record.getInteger();
        value2 = record.getsShort();
        return 0;
    });
}

int CTQPServerSide::sendJobDelete(const std::string& host, unsigned short port, const std::string& ticketId,
                                 const CFollowPrintData& followPrintData, char& answer)
{
    // An empty ticket ends the call with 1 before a connection is opened, and answer is not
    // touched.
    if (ticketId.empty())
        return 1;
    Exchange how = pushTo(host, port, "sendJobDelete");
    // As in sendPrintCommence, a failed send or receive does not stop the exchange on its own.
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    return requestReply(
        kCmdDeleteJob, 1, how,
        [&] {
            auto record = std::make_unique<CTQPMessage>();
            // The size is given up front: the ticket's characters, the follow-print fields, and 3
            // bytes, of which one is the presence flag and two remain for what addString adds. A
            // 36-character ticket with 100 bytes of data makes 139. A field added below must be
            // counted here too.
            record->createMessage(static_cast<uint32_t>(ticketId.size() + 3 + followPrintData.getSize()));
            record->addString(ticketId);
            // Marks the follow-print data as present; with 0, readOptionalFollowPrintData would
            // skip the fields after it.
            record->addChar(1);
            writeFollowPrintData(*record, followPrintData);
            // The index is embedded and the record stored by hand because it is created with an
            // explicit size and not through buildRecord. Both steps come after the last field.
            record->embedIndex(1);
            record->messageStore();
            return record;
        },
        [&](CTQPMessage& reply) {
            answer = static_cast<char>(reply.getChar());
            return 0;
        });
}

int CTQPServerSide::sendTicketTimeEstimate(const std::string& host, unsigned short port, const std::string& ticketId,
                                          PrintEstimateType estimateType, unsigned int seconds, int& error)
{
    error = 0;
    Exchange how = shapes::pushedTo(host, port, "sendTicketTimeEstimate");
    // The same rule as in sendPrintCommence applies: error becomes non-zero only when connecting
    // fails with EAGAIN.
    how.onConnectFailed = [&error] { error = WSAGetLastError(); };
    return sendOnly(kCmdTicketTimeEstimate, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(ticketId);
            r.addShort(static_cast<uint16_t>(static_cast<int16_t>(estimateType)));
            r.addInteger(seconds);
        });
    });
}

int CTQPServerSide::sendCFollowPrintData(const std::string& host, unsigned short port,
                                        const CFollowPrintData& followPrintData)
{
    return sendOnly(kCmdFollowPrintData, 1, pushTo(host, port, "sendCFollowPrintData"), [&] {
        auto record = std::make_unique<CTQPMessage>();
        // One byte for the presence flag plus the fields: data of 40 bytes makes a record of 41.
        // There is no ticket in this record, which is otherwise built like the one in
        // sendJobDelete.
        record->createMessage(static_cast<uint32_t>(1 + followPrintData.getSize()));
        // getCFollowPrintData reads this flag first and leaves the workstation's data unchanged if
        // it is 0, so it must precede the fields.
        record->addChar(1);
        writeFollowPrintData(*record, followPrintData);
        record->embedIndex(1);
        record->messageStore();
        return record;
    });
}

} // namespace trans
