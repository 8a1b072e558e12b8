// Batches of CTrans: the records queued and received, the batch head and its
// checksum. The socket underneath is in CTransSockets.cpp, the sub-protocols
// in DataTransfer.cpp.
#include "common/trans/CTQPCommClass/CTrans.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/PlatformShims.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/socket.h>

namespace trans {

namespace {

using Clock = std::chrono::steady_clock;

// Clears a buffer on every way out of a scope.
struct BufferRelease {
    // A reference, not a copy: the guard must not outlive the buffer it clears. Both batch methods
    // bind it to m_buffer, which lives as long as the object.
    std::vector<uint8_t>& buffer;
    ~BufferRelease()
    {
        buffer.clear();
        // clear() alone keeps the capacity; this asks for the memory back, so that one large batch
        // does not stay allocated for the life of the connection.
        buffer.shrink_to_fit();
    }
};

} // namespace

CTrans::CTrans() = default;

CTrans::CTrans(const std::string& localBindAddress)
    : m_localAddress(localBindAddress)
{
}

CTrans::CTrans(const std::string& host, uint16_t port)
    : m_host(host)
    , m_port(port)
{
}

// A null host becomes an empty string and a null port becomes 0; the port is read here once, so
// later changes to the caller's variable have no effect.
CTrans::CTrans(const char* host, const uint16_t* port)
    : m_host(host != nullptr ? host : "")
    , m_port(port != nullptr ? *port : 0)
{
}

// The object takes over the descriptor. m_outgoing stays false, so the wait for the first byte of
// a batch uses the header time-out, not the longer content one.
CTrans::CTrans(int socketDescriptor)
    : m_socket(socketDescriptor)
{
}

CTrans::~CTrans()
{
    iSocketDisconnect();
}

void CTrans::setClientAddress(const std::string& host)
{
    m_host = host;
}

void CTrans::setClientPort(uint16_t port)
{
    m_port = port;
}

void CTrans::setMessage(std::unique_ptr<CTQPMessage> message)
{
    if (!message)
        return;
    // What is thrown is a plain string literal, so a handler for std::exception does not catch it;
    // callers need one for const char*.
    if (!message->isStored())
        throw "Attempting to store a non rewinded message";
    m_messages.push_back(std::move(message));
}

// Hands over the first record with this index and takes it off the list. With duplicates, repeated
// calls return them in list order, then null.
std::unique_ptr<CTQPMessage> CTrans::getMessageIX(uint8_t index)
{
    for (auto it = m_messages.begin(); it != m_messages.end(); ++it) {
        if ((*it)->peekIndex() == index) {
            std::unique_ptr<CTQPMessage> message = std::move(*it);
            m_messages.erase(it);
            return message;
        }
    }
    return nullptr;
}

bool CTrans::hasMessageIX(uint8_t index) const
{
    for (const auto& message : m_messages) {
        if (message->peekIndex() == index)
            return true;
    }
    return false;
}

uint16_t CTrans::getProtocolVersion()
{
    return m_protocolVersion;
}

void CTrans::setProtocolVersion(uint16_t version)
{
    m_protocolVersion = version;
}

void CTrans::setErrorText(const std::string& text)
{
    m_errorText = text;
}

void CTrans::clearList()
{
    m_messages.clear();
}

bool CTrans::checkConnection()
{
    return true;
}

bool CTrans::dWSAstartup()
{
    return true;
}

// ---- batches ----

int CTrans::getNumMessages(uint8_t& count)
{
    // A server may think about its answer: its first byte has the content's bound.
    return iGetData(&count, 1, m_outgoing ? m_dataTimeoutMs : m_headerTimeoutMs);
}

int CTrans::getTotalSize(uint32_t& size)
{
    uint8_t bytes[4];
    const int n = iGetData(bytes, 4, m_headerTimeoutMs);
    if (n == 4)
        size = ByteOrder::loadLE32(bytes);
    return n;
}

int CTrans::getChecksum(uint32_t& checksum)
{
    uint8_t bytes[4];
    const int n = iGetData(bytes, 4, m_headerTimeoutMs);
    if (n == 4)
        checksum = ByteOrder::loadLE32(bytes);
    return n;
}

// Covers just the records lying in m_buffer, not the batch head, so the buffer must be completely
// filled before this is called.
uint32_t CTrans::calculateCrc() const
{
    return batchChecksum(m_buffer.data(), m_buffer.size());
}

bool CTrans::checkCrc(uint32_t checksum) const
{
    return calculateCrc() == checksum;
}

bool CTrans::sendMessages(const StatusCallback& callback)
{
    // Taken now because clearList() empties the list before the count goes into the head.
    const size_t count = m_messages.size();
    size_t total = 0;
    for (const auto& message : m_messages)
        total += message->getMessageLen();
    m_buffer.clear();
    m_buffer.reserve(total);
    for (const auto& message : m_messages)
        m_buffer.insert(m_buffer.end(), message->getMessageBuffer(),
                        message->getMessageBuffer() + message->getMessageLen());
    // The queue is emptied before anything is sent, so a failed send loses the records too; a
    // caller that wants to retry must queue them again.
    clearList();
    BufferRelease release{m_buffer};

    // The count is one byte: a larger batch would arrive as a different one.
    if (count > TQP_MAX_BATCH_RECORDS || m_socket < 0)
        return false;

    m_checksum = calculateCrc();
    uint8_t head[BatchHeader::kWireSize];
    // Byte 0 is the count, bytes 1 to 4 the total and bytes 5 to 8 the checksum, which is why the
    // sends below start at offsets 0, 1 and 5. The narrowing of the count loses nothing, since
    // larger counts were turned away above.
    BatchHeader{static_cast<uint8_t>(count), static_cast<uint32_t>(total), m_checksum}.writeTo(head);
    auto failed = [&](const char* text) {
        reportStatus(callback, text, WSAGetLastError(), kStatusFailure);
        return false;
    };
    // The head is held back (MSG_MORE) so that it leaves with the records.
    const int more = total > 0 ? MSG_MORE : 0;
    if (iSendData(head, 1, MSG_MORE) != 1)
        return failed("CTrans::sendMessages send message count failed");
    if (iSendData(head + 1, 4, MSG_MORE) != 4)
        return failed("CTrans::sendMessages send message size failed");
    if (iSendData(head + 5, 4, more) != 4)
        return failed("CTrans::sendMessages send message checksum failed");
    if (total > 0 && iSendData(m_buffer.data(), static_cast<uint32_t>(total)) != static_cast<int>(total))
        return failed("CTrans::sendMessages send message data failed");
    return true;
}

// Returns false on both paths, so that getMessages can send the text and report its own failure in
// one return statement.
bool CTrans::sendErrorReply()
{
    // A server that answers late reads what we write as part of our next exchange; a
    // reply that timed out on our own connection gets nothing back.
    if (m_outgoing && m_readTimedOut)
        return false;
    if (m_errorText.empty())
        m_errorText = "TQP - Unknown Command";
    // At most 128 bytes leave: a text of 200 characters is cut to 127 and gets its terminator. The
    // default text goes out as 22 bytes.
    std::string reply = m_errorText.substr(0, 127);
    reply.push_back('\0');
    iSendData(reply.data(), static_cast<uint32_t>(reply.size()));
    return false;
}

bool CTrans::getMessages(const StatusCallback& callback, const char* operationName)
{
    if (m_socket < 0)
        return false;
    // Drops whatever is still listed, received or queued, so that getMessageIX cannot hand out a
    // record of an earlier batch as part of this one.
    clearList();

    auto say = [&](const std::string& text, unsigned int code) {
        if (callback && operationName != nullptr)
            callback(operationName + text, code, kStatusFailure);
    };
    auto since = Clock::now();
    // A slow but successful read is reported, and the receive goes on.
    auto lasted = [&](const char* what) {
        const auto now = Clock::now();
        // Whole seconds are printed, rounded down: a read of 2.9 seconds is reported as 2, one of
        // 1.9 not at all.
        if (now - since > std::chrono::seconds(2)) {
            const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
            char text[128];
            std::snprintf(text, sizeof(text), " CTrans::getMessages get %s lasted %lld seconds", what, seconds);
            say(text, 0);
        }
        // Restarts the clock, so that each read is measured by itself and not from the start of
        // the batch.
        since = now;
    };

    uint8_t count = 0;
    uint32_t total = 0;
    uint32_t checksum = 0;
    if (getNumMessages(count) != 1) {
        say(" CTrans::getMessages get message count failed", WSAGetLastError());
        return sendErrorReply();
    }
    lasted("message count");
    if (getTotalSize(total) != 4) {
        say(" CTrans::getMessages get message len failed", WSAGetLastError());
        return sendErrorReply();
    }
    lasted("message len");
    if (getChecksum(checksum) != 4) {
        say(" CTrans::getMessages get checksum failed", WSAGetLastError());
        return sendErrorReply();
    }
    lasted("message checksum");
    // Must come before the assign below, because the size is the peer's claim and would otherwise
    // decide how much is allocated.
    if (total > TQP_MAX_MESSAGE_SIZE) {
        say(" CTrans::getMessages raw_total_data_len > TQP_MAX_MESSAGE_SIZE", 0);
        return sendErrorReply();
    }

    // Also frees the buffer when copyCreateMessage throws in the loop below.
    BufferRelease release{m_buffer};
    try {
        m_buffer.assign(total, 0);
    } catch (const std::bad_alloc&) {
        say(" CTrans::getMessages failed to allocate buffer", 0);
        return false;
    }
    if (total > 0) {
        if (getData(m_buffer.data(), total) != static_cast<int>(total)) {
            say(" CTrans::getMessages get raw data failed", WSAGetLastError());
            return false;
        }
        lasted("raw data");
    }
    if (!checkCrc(checksum)) {
        say(" CTrans::getMessages checksum error", 0);
        return false;
    }

    static const uint8_t kNothing = 0;
    uint32_t offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        // An empty vector may return a null data pointer, so a batch of size 0 points at a dummy
        // byte with length 0 instead.
        const uint8_t* at = total > 0 ? m_buffer.data() + offset : &kNothing;
        auto message = std::make_unique<CTQPMessage>();
        // The second argument is what is left of the batch: with a total of 100 and a first record
        // of 40 bytes, the second may use 60.
        message->copyCreateMessage(at, total - offset); // throws on a record that does not fit
        offset += message->getMessageLen();
        m_messages.push_back(std::move(message));
    }
    return true;
}

// Reads a record that has no batch head or checksum around it, and returns it without putting it
// on the list.
std::unique_ptr<CTQPMessage> CTrans::getMessage()
{
    uint8_t head[MessageFrameHeader::kWireSize];
    if (iGetData(head, sizeof(head), m_headerTimeoutMs) != static_cast<int>(sizeof(head)))
        return nullptr;
    const MessageFrameHeader frame = MessageFrameHeader::readFrom(head);
    // The lower bound keeps the subtraction below from wrapping around to a huge unsigned value; a
    // length equal to kWireSize gives a rest of 0 and no second read.
    if (frame.length > 1024 || frame.length < MessageFrameHeader::kWireSize)
        throw "getMessage(): Bad packet recieved";
    auto buffer = std::make_unique<uint8_t[]>(frame.length);
    // The head was already taken off the socket, so it is put back in front to make the record
    // whole for createMessage.
    std::memcpy(buffer.get(), head, sizeof(head));
    const uint32_t rest = frame.length - MessageFrameHeader::kWireSize;
    if (rest > 0 && getData(buffer.get() + sizeof(head), rest) != static_cast<int>(rest))
        return nullptr;
    auto message = std::make_unique<CTQPMessage>();
    message->createMessage(std::move(buffer), frame.length);
    return message;
}

} // namespace trans
