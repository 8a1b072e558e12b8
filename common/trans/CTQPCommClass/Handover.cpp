// Job hand-over: the server asks the holder (command 23) to send a held job
// to a hand-over point (command 24, with the file transfer in the middle of
// its exchange); the holder reports the outcome to the server (command 25).
// Both workstation roles, the server halves and the memory-buffer variant.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/FileReceive.h"
#include "common/trans/CTQPCommClass/PlatformShims.h"
#include "common/trans/CTQPCommClass/PushShapes.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cstdint>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace trans {

namespace {

// Markers of readAccepted outcomes that the caller turns into its own result.
constexpr int kNoRecord = -1;

// An empty callback is allowed and simply drops the text, so callers need not test for one.
void say(const StatusCallback& callback, const char* text, int level)
{
    if (callback)
        callback(text, 0, level);
}

// One batch holding a record 1 with one byte.
std::unique_ptr<CTQPMessage> byteRecord(uint8_t value)
{
    return CTQPCommClass::buildRecord(1, [&](CTQPMessage& r) { r.addChar(value); });
}

// The file transfer of a handed-over job, stored at exactly `path`: the name
// the sender gives is read and not used, so the job lands where the daemon
// expects it whatever name or extension the peer sends. The rules are those of
// CTrans::receiveFile otherwise: an existing file of the announced size that
// only we can have written is kept (answer 0), a failure leaves no file. A file
// whose header announces another size than the request did is declined before
// its content (the receiver judged the request's size) and nothing is stored.
bool receiveJobFile(CTrans& transport, const std::string& path, uint32_t requestedSize,
                    const StatusCallback& callback)
{
    uint8_t headBytes[FileTransferHeader::kWireSize];
    // Anything but the full header ends the transfer without an answer byte, since neither the
    // name length nor the file size is known then.
    if (transport.iGetData(headBytes, sizeof(headBytes), -1) !=
        static_cast<int>(sizeof(headBytes)))
        return false;
    const FileTransferHeader head = FileTransferHeader::readFrom(headBytes);
    // The name has to be taken off the connection even though it is not used, or the next read
    // would start inside it. An empty name has no bytes to read.
    if (head.nameLength != 0) {
        std::vector<uint8_t> name(head.nameLength);
        if (transport.iGetData(name.data(), head.nameLength, -1) !=
            static_cast<int>(head.nameLength))
            return false;
    }
    if (head.fileSize != requestedSize) {
        say(callback, "CTQPCommClass::getHandOverTicketFile file size differs from the request", kStatusFailure);
        // This single byte takes the place of the answer storeReceivedFile would have given, so
        // the sender learns of the refusal.
        transport.iSendData(&kTransferDeclined, 1);
        return false;
    }

    // Held jobs are read by the daemon alone.
    const ReceivedFile stored =
        storeReceivedFile(transport, path, head.fileSize, CTrans::kChunkSize, 0600, callback);
    // A stored or kept file is not enough: the answer that ends the exchange must have gone out
    // too, or the two sides could disagree about the outcome.
    return stored.ok && stored.lastByteSent;
}

// Removes the job file once, when the hand-over flag asks for it: right after
// the file was sent, or when the attempt ends.
class JobFileRemoval {
public:
    // Keeps a reference to the path, so the string must outlive this object and stay unchanged.
    // The holder passes m_handOver.jobFilePath, which belongs to the operation object.
    JobFileRemoval(const std::wstring& path, bool armed)
        : m_path(path)
        , m_armed(armed)
    {
    }
    // Covers the early returns and exceptions between the creation of the object and the explicit
    // call of now().
    ~JobFileRemoval() { now(); }
    JobFileRemoval(const JobFileRemoval&) = delete;
    JobFileRemoval& operator=(const JobFileRemoval&) = delete;
    void now()
    {
        if (m_armed)
            _wunlink(m_path.c_str());
        // Disarming makes a second call harmless. Without it the destructor would unlink the path
        // again and could hit a new file stored there since.
        m_armed = false;
    }

private:
    const std::wstring& m_path;
    bool m_armed;
};

} // namespace

// ---- holder ----

int CTQPPushReader::getHandOverSendTicketFileRequest(std::string& ticketId)
{
    ticketId.clear();
    // Cleared before anything is read, so a request that fails cannot leave an old flag behind
    // that would make the next send delete its job file.
    m_handOver.handOverFlag = false;
    Accepted how;
    // The caller can tell a missing record (1) from a failure while handling it (2).
    how.missingRecord = 1;
    how.releaseOnMissing = true;
    how.releaseAfterRead = true;
    how.minVersion = 0; // the peer address is kept before the version is judged
    how.catchExceptions = true;
    how.failure = 2;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        // The record carries only a port for the result, so the address is taken from the
        // connection. sendHandOverTicketFile later replaces it with its own serverAddress
        // argument.
        m_handOver.resultAddress = getClientIp();
        requireProtocol(version >= 1);
        // All fields are read into locals before the state is touched, so a record that breaks off
        // halfway does not leave a new ticket next to an old host or port.
        std::string ticket = record.getString();
        std::string pointHost = record.getString();
        const uint16_t pointPort = record.getShort();
        const uint16_t resultPort = record.getShort();
        const bool flag = record.getChar() != 0;
        m_handOver.ticketId = ticket;
        m_handOver.handOverPointHost = std::move(pointHost);
        m_handOver.handOverPointPort = pointPort;
        m_handOver.resultPort = resultPort;
        m_handOver.handOverFlag = flag;
        ticketId = std::move(ticket);
        return 0;
    });
}

// Sends the held job to the hand-over point named by command 23, so
// getHandOverSendTicketFileRequest has to run first on the same object. Two one-byte answers steer
// it: the first accepts or refuses the job, the second tells whether it was stored.
int CTQPPushReader::sendHandOverTicketFile(const std::wstring& jobFilePath, const std::string& serverAddress,
                                          unsigned short serverPort, const std::wstring& userName,
                                          const std::wstring& documentName, const StatusCallback& callback)
{
    Exchange how;
    how.operation = "sendHandOverTicketFile";
    how.callback = callback;
    // Failed sends and receives do not end the exchange by themselves. They show up as a missing
    // answer, which gets an outcome of its own for the server.
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    // Every outcome goes to the server first, then the text follows.
    m_handOverResult.reset();
    auto outcome = [&](handOverRequestResult result, const char* text, int level) {
        // Stored before the report goes out, so the outcome stays available in m_handOverResult
        // even when the server cannot be reached. The result of the report itself is not used.
        m_handOverResult = result;
        sendHandOverRequestResult(result, callback);
        if (text != nullptr)
            say(callback, text, level);
    };
    try {
        // Must be set before the first outcome, since even a missing job path is reported to this
        // address.
        m_handOver.resultAddress = serverAddress;
        if (jobFilePath.empty()) {
            outcome(HANDOVER_NO_TICKET_FILE,
                    "CTQPCommClass::sendHandOverTicketFile print job not found on client (HANDOVER_NO_TICKET_FILE)",
                    kStatusException);
            return 1;
        }
        m_handOver.jobFilePath = jobFilePath;
        FilePtr file(_wfopen(jobFilePath.c_str(), L"rb"));
        if (!file) {
            outcome(HANDOVER_TICKET_FILE_UNREADABLE,
                    "CTQPCommClass::sendHandOverTicketFile unable to open print job file (HANDOVER_NO_TICKET_FILE)",
                    kStatusException);
            return 2;
        }
        // The size travels as a u32: a larger job cannot be announced truly.
        struct stat status {};
        // The size comes from the open handle, so it belongs to the very file that will be sent. A
        // job of 4294967295 bytes still passes, and one byte more is refused.
        if (::fstat(::fileno(file.get()), &status) != 0 || status.st_size > static_cast<off_t>(UINT32_MAX)) {
            file.reset();
            outcome(HANDOVER_TICKET_FILE_UNREADABLE,
                    "CTQPCommClass::sendHandOverTicketFile print job file too large (HANDOVER_NO_TICKET_FILE)",
                    kStatusException);
            return 2;
        }
        m_handOver.jobFileSize = static_cast<uint32_t>(status.st_size);
        // From here on every way out removes the job file if the flag is set, a refusal by the
        // hand-over point included. The returns above leave the file in place.
        JobFileRemoval removal(m_handOver.jobFilePath, m_handOver.handOverFlag);

        auto request = buildRecord(1, [&](CTQPMessage& r) {
            r.addString(m_handOver.ticketId);
            r.addInteger(m_handOver.jobFileSize);
            r.addString(serverAddress);
            r.addShort(serverPort);
            r.addWString(userName);
            r.addWString(documentName);
            r.addChar(m_handOver.handOverFlag ? 1 : 0);
        });
        Exchange open;
        open.host = m_handOver.handOverPointHost;
        open.port = m_handOver.handOverPointPort;
        // An empty host counts as no connection and is not passed on to openClientTransport.
        std::unique_ptr<CTrans> transport =
            open.host.empty() ? nullptr : openClientTransport(open);
        if (!transport) {
            // Locals are destroyed in reverse order, so removal would unlink the job before file
            // closed it. The explicit reset on the early returns closes the handle first.
            file.reset();
            outcome(HANDOVER_NO_CONNECTION, "CTQPCommClass::sendHandOverTicketFile openConnection failed",
                    kStatusFailure);
            return 1;
        }
        sendRequest(*transport, kCmdHandOverFile, 1, std::move(request), how);
        receiveReply(*transport, how);
        std::unique_ptr<CTQPMessage> answer = transport->getMessageIX(1);
        // No record 1 means that the point never decided, which is reported differently from a
        // refusal, where the record came and held 0.
        if (!answer) {
            file.reset();
            transport->closeConnection(0);
            outcome(HANDOVER_HANDOVERPOINT_BROKEN,
                    "CTQPCommClass::sendHandOverTicketFile no answer from handover point "
                    "(HANDOVER_HANDOVERPOINT_BROKEN)",
                    kStatusException);
            return 2;
        }
        if (answer->getChar() == 0) {
            file.reset();
            transport->closeConnection(0);
            outcome(HANDOVER_TRANSFER_DENIED,
                    "CTQPCommClass::sendHandOverTicketFile handover point refused to receive file transfer "
                    "(HANDOVER_TRANSFER_DENIED)",
                    kStatusException);
            return 1;
        }
        // The handle is given away here, so file is empty afterwards. The name can be empty
        // because receiveJobFile stores under a path of its own.
        transport->sendFile(std::move(file), L"", callback);
        // With the flag set the job is gone before the second answer is read, whatever that answer
        // says.
        removal.now();
        // Waits for the second answer, which getHandOverTicketFile sends once storing has
        // succeeded or failed.
        receiveReply(*transport, how);
        std::unique_ptr<CTQPMessage> received = transport->getMessageIX(1);
        if (!received) {
            transport->closeConnection(0);
            outcome(HANDOVER_HANDOVERPOINT_BROKEN,
                    "CTQPCommClass::sendHandOverTicketFile no answer after file sent (HANDOVER_HANDOVERPOINT_BROKEN)",
                    kStatusException);
            return 2;
        }
        transport->closeConnection(0);
        if (received->getChar() != 0) {
            outcome(HANDOVER_OK, nullptr, 0);
            return 0;
        }
        // Both values of the second answer return 0, because the exchange itself was completed.
        // Whether the job was stored is told by m_handOverResult: HANDOVER_OK or HANDOVER_FAIL.
        outcome(HANDOVER_FAIL, "CTQPCommClass::sendHandOverTicketFile failed (HANDOVER_FAIL)", kStatusFailure);
        return 0;
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

int CTQPPushReader::sendHandOverRequestResult(handOverRequestResult result, const StatusCallback& callback)
{
    return sendHandOverRequestResultFunc(result, callback);
}

// Opens a separate exchange with the server, using the address and port left in m_handOver. The
// ticket and hand-over point are added so that the server can match the result to its request.
int CTQPPushReader::sendHandOverRequestResultFunc(handOverRequestResult result, const StatusCallback& callback)
{
    Exchange how;
    how.operation = "sendHandOverRequestResultFunc";
    how.callback = callback;
    how.host = m_handOver.resultAddress;
    how.port = m_handOver.resultPort;
    if (how.host.empty()) {
        // Nowhere to report to; never fall back to another target.
        report(how, " openConnection failed");
        return 2;
    }
    return sendOnly(kCmdHandOverResult, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            // The order of result, ticket and host is the one getHandOverRequestResult reads.
            r.addShort(static_cast<uint16_t>(result));
            r.addString(m_handOver.ticketId);
            r.addString(m_handOver.handOverPointHost);
        });
    });
}

// ---- hand-over point ----

int CTQPPushReader::getHandOverTicketFileRequest(std::string& ticketId, unsigned int& fileSize)
{
    ticketId.clear();
    // An old flag would otherwise survive a failed request and change the file name chosen by
    // getHandOverTicketFile.
    m_handOver.handOverFlag = false;
    // Unlike the holder's request, this one does not ask for a release after reading:
    // getHandOverTicketFile answers and receives the file on the same kept connection.
    Accepted how;
    how.missingRecord = 1;
    how.minVersion = 0; // the peer address is kept before the version is judged
    how.catchExceptions = true;
    how.failure = 2;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        m_handOver.resultAddress = getClientIp();
        // Both versions share the fields up to the document name, and only version 2 has its flag
        // evaluated. Other versions are refused before a field is read.
        requireProtocol(version == 1 || version == 2);
        std::string ticket = record.getString();
        const uint32_t size = record.getInteger();
        std::string serverAddress = record.getString();
        const uint16_t serverPort = record.getShort();
        std::wstring user = record.getWString();
        std::wstring document = record.getWString();
        // A version-1 request may carry a trailing flag byte; it is not read.
        const bool flag = version == 2 && record.getChar() != 0;
        m_handOver.ticketId = ticket;
        // Kept for the later transfer, where receiveJobFile declines a file whose header announces
        // a different size.
        m_handOver.jobFileSize = size;
        m_handOver.serverAddress = std::move(serverAddress);
        m_handOver.serverPort = serverPort;
        m_handOver.userName = std::move(user);
        m_handOver.documentName = std::move(document);
        m_handOver.handOverFlag = flag;
        ticketId = std::move(ticket);
        fileSize = size;
        return 0;
    });
}

// Second half of the request read by getHandOverTicketFileRequest, which must have left its
// connection and values in this object. It sends the decision, takes the file if accepted, and
// then sends whether it was stored.
int CTQPPushReader::getHandOverTicketFile(bool accept, const std::wstring& path, std::string* serverAddress,
                                         unsigned short* serverPort, std::wstring* userName,
                                         std::wstring* documentName, const StatusCallback& callback)
{
    Exchange how;
    how.operation = "getHandOverTicketFile";
    how.callback = callback;
    how.exceptionLevel = kStatusException;
    try {
        // The four output pointers are optional, and a null one is skipped. They are filled before
        // the path check, so they hold the request's values even when that check fails.
        if (serverAddress != nullptr)
            *serverAddress = m_handOver.serverAddress;
        if (serverPort != nullptr)
            *serverPort = m_handOver.serverPort;
        if (userName != nullptr)
            *userName = m_handOver.userName;
        if (documentName != nullptr)
            *documentName = m_handOver.documentName;
        // Thrown before any answer is sent. The catch-all below turns it into a result, so it does
        // not reach the caller as an exception.
        if (accept && path.empty())
            throw "Bad input data";
        // With the flag set, a path of /jobs/17 becomes /jobs/17.cab; without it the path is used
        // as given. The caller has to look for the file under the same rule.
        const std::wstring target = m_handOver.handOverFlag ? path + L".cab" : path;
        CTrans& transport = keptTransport();
        transport.setMessage(byteRecord(accept ? 1 : 0));
        // A failed send is only reported, and the exchange goes on. If the sender is gone, the
        // transfer that follows fails and decides the result.
        if (!transport.sendMessages(callback))
            say(callback, "CTQPCommClass::getHandOverTicketFile sendMessages1 failed", kStatusFailure);
        // Starts as true so that a refused job returns 0: declining is a completed exchange and
        // not a failure.
        bool received = true;
        if (accept) {
            received = receiveJobFile(transport, W2A(target.c_str()), m_handOver.jobFileSize, callback);
            // This is the byte the holder reads after its file: 1 becomes HANDOVER_OK there and 0
            // becomes HANDOVER_FAIL.
            transport.setMessage(byteRecord(received ? 1 : 0));
            if (!transport.sendMessages(callback))
                say(callback, "CTQPCommClass::getHandOverTicketFile sendMessages2 failed", kStatusFailure);
        }
        releaseKept();
        if (!received) {
            say(callback, "CTQPCommClass::getHandOverTicketFile failed", kStatusFailure);
            return 1;
        }
        return 0;
    } catch (...) {
        return exceptionResult(how, std::current_exception());
    }
}

// ---- server halves ----

int CTQPServerSide::sendHandOverRequest(const std::string& holderHost, unsigned short holderPort,
                                       const std::string& ticketId, const std::string& handOverPointHost,
                                       unsigned short handOverPointPort, unsigned short resultPort, char flag)
{
    Exchange how = shapes::pushedTo(holderHost, holderPort, "sendHandOverRequest");
    // A holder that cannot be reached and a request that fails later both give 1, so the caller
    // cannot tell them apart by the result.
    how.connectFailure = 1;
    how.failure = 1;
    return sendOnly(kCmdHandOverRequest, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            // The fields follow the order in which getHandOverSendTicketFileRequest reads them.
            // Any non-zero flag counts as set there.
            r.addString(ticketId);
            r.addString(handOverPointHost);
            r.addShort(handOverPointPort);
            r.addShort(resultPort);
            r.addChar(static_cast<uint8_t>(flag));
        });
    });
}

int CTQPServerSide::getHandOverRequestResult(std::string& ticketId, handOverRequestResult& result,
                                            std::string& peerAddress, std::string& handOverPointHost)
{
    Accepted how;
    // A marker outside the usual results lets the check below recognise a missing record, return 1
    // and skip the answer, as there is nobody left to answer.
    how.missingRecord = kNoRecord;
    how.releaseOnMissing = true;
    how.minVersion = 1;
    how.maxVersion = 1;
    const int read = readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        peerAddress = getClientIp();
        // The number is cast without a range check, so a caller must be ready for values that are
        // not listed in handOverRequestResult.
        result = static_cast<handOverRequestResult>(record.getsShort());
        ticketId = record.getString();
        handOverPointHost = record.getString();
        return 0;
    });
    if (read == kNoRecord)
        return 1;
    // The answer repeats the low byte of the reported result, so HANDOVER_FAIL is answered with 5.
    answerAccepted(byteRecord(static_cast<uint8_t>(result)));
    return 0;
}

// Does the holder's part of command 24 from a memory buffer. There is no job file to open or
// remove, and no result is reported with command 25.
int CTQPServerSide::sendHandOverTicketData(const std::string& ticketId, const uint8_t* data, uint32_t size,
                                          const std::string& handOverPointHost, unsigned short handOverPointPort,
                                          const std::string& serverAddress, unsigned short serverPort,
                                          const std::wstring& userName, const std::wstring& documentName)
{
    m_handOver.serverAddress = serverAddress;
    m_handOver.jobFileSize = size;
    Exchange how;
    how.operation = "sendHandOverTicketData";
    how.host = handOverPointHost;
    how.port = handOverPointPort;
    how.connectFailure = 1;
    // As in sendHandOverTicketFile, a failed send or receive is left to show up as a missing
    // answer.
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    return requestReply(
        kCmdHandOverFile, 1, how,
        [&] {
            // The record ends after the document name, without a flag byte. That fits version 1,
            // for which getHandOverTicketFileRequest reads none.
            return buildRecord(1, [&](CTQPMessage& r) {
                r.addString(ticketId);
                r.addInteger(size);
                r.addString(serverAddress);
                r.addShort(serverPort);
                r.addWString(userName);
                r.addWString(documentName);
            });
        },
        [&](CTQPMessage& answer, CTrans& transport) {
            // A refusal returns 1 before any of the data is sent.
            if (answer.getChar() == 0)
                return 1;
            // The size has to be the one announced in the request, or receiveJobFile declines the
            // transfer. Both come from the same parameter.
            transport.sendDataAsFile(data, size, L"");
            transport.getMessages(StatusCallback(), nullptr);
            // The result tells whether the second answer arrived: 0 if it did and 2 if it did not.
            return transport.getMessageIX(1) ? 0 : 2;
        });
}

} // namespace trans
