/*
 * Builds and parses the records of the TQP format in one byte vector that includes the five-byte
 * head. A built record grows by appending fields behind the head until messageStore writes the
 * real length and index and locks it against further adds. A received record is copied in after
 * its length was checked, and the getters then move m_readPosition forward from byte 5. Fields
 * carry no type or name, so they must be read in the order they were added.
 */
#include "common/trans/CTQPCommClass/CTQPMessage.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <bit>
#include <cstring>

namespace trans {

namespace {

const char* const kOutsideScope = "Reading outside scope";
const char* const kOutOfScope = "Reading out of scope";
const char* const kNoSpace = "Not enough space to copy data";

} // namespace

void BatchHeader::writeTo(uint8_t* out) const
{
    // Fields are written one by one because the wire has no padding: count at byte 0, length at 1
    // to 4, checksum at 5 to 8. A count of 2 and a length of 20 start as 02 14 00 00 00.
    out[0] = count;
    ByteOrder::storeLE32(out + 1, totalLength);
    ByteOrder::storeLE32(out + 5, checksum);
}

BatchHeader BatchHeader::readFrom(const uint8_t* in)
{
    BatchHeader header;
    header.count = in[0];
    header.totalLength = ByteOrder::loadLE32(in + 1);
    header.checksum = ByteOrder::loadLE32(in + 5);
    return header;
}

void MessageFrameHeader::writeTo(uint8_t* out) const
{
    out[0] = index;
    ByteOrder::storeLE32(out + 1, length);
}

MessageFrameHeader MessageFrameHeader::readFrom(const uint8_t* in)
{
    MessageFrameHeader header;
    header.index = in[0];
    header.length = ByteOrder::loadLE32(in + 1);
    return header;
}

uint32_t batchChecksum(const uint8_t* data, size_t size)
{
    // Unsigned arithmetic wraps modulo 2^32 by definition. The bytes FF 01 give 256.
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += data[i];
    return sum;
}

CTQPMessage::CTQPMessage() = default;

void CTQPMessage::createMessage(uint32_t payloadSize)
{
    m_bytes.clear();
    // payloadSize only reserves memory and fills the provisional length; the vector holds just the
    // head. After createMessage(4) it has 5 bytes while the head says 9, and a wrong estimate is
    // corrected by messageStore.
    m_bytes.reserve(static_cast<size_t>(payloadSize) + MessageFrameHeader::kWireSize);
    m_bytes.resize(MessageFrameHeader::kWireSize);
    MessageFrameHeader{0, payloadSize + 5}.writeTo(m_bytes.data());
    m_stored = false;
}

void CTQPMessage::ensureHead()
{
    if (m_bytes.size() < MessageFrameHeader::kWireSize)
        m_bytes.resize(MessageFrameHeader::kWireSize, 0);
}

bool CTQPMessage::canAdd()
{
    if (m_stored)
        return false;
    // Lets fields be added without createMessage: the first one still lands at byte 5, behind a
    // zeroed head.
    ensureHead();
    return true;
}

void CTQPMessage::addChar(uint8_t value)
{
    if (canAdd())
        m_bytes.push_back(value);
}

void CTQPMessage::addBool(bool value)
{
    addChar(value ? 1 : 0);
}

void CTQPMessage::addShort(uint16_t value)
{
    if (!canAdd())
        return;
    uint8_t bytes[2];
    ByteOrder::storeLE16(bytes, value);
    m_bytes.insert(m_bytes.end(), bytes, bytes + 2);
}

void CTQPMessage::addInteger(uint32_t value)
{
    if (!canAdd())
        return;
    uint8_t bytes[4];
    ByteOrder::storeLE32(bytes, value);
    m_bytes.insert(m_bytes.end(), bytes, bytes + 4);
}

void CTQPMessage::addInteger64(int64_t value)
{
    if (!canAdd())
        return;
    uint8_t bytes[8];
    ByteOrder::storeLE64(bytes, static_cast<uint64_t>(value));
    m_bytes.insert(m_bytes.end(), bytes, bytes + 8);
}

void CTQPMessage::addFloat(float value)
{
    // Sends the bit pattern, not a converted number: 1.0f is 0x3F800000 and goes out as 00 00 80
    // 3F.
    addInteger(std::bit_cast<uint32_t>(value));
}

void CTQPMessage::appendText(const uint8_t* bytes, size_t count)
{
    if (!canAdd())
        return;
    // A longer text would wrap the u16 count; keep what fits instead.
    if (count > TQP_MAX_TEXT_BYTES)
        count = TQP_MAX_TEXT_BYTES;
    uint8_t head[2];
    // The count is taken after the cut, so it matches the bytes that follow. "abc" becomes 03 00
    // 61 62 63.
    ByteOrder::storeLE16(head, static_cast<uint16_t>(count));
    m_bytes.insert(m_bytes.end(), head, head + 2);
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
}

void CTQPMessage::addCharString(const char* text)
{
    // Null is written as an empty text, two zero bytes, so the fields after it keep their place.
    // The text ends at its first NUL, whereas addString keeps embedded ones.
    const char* safe = text != nullptr ? text : "";
    appendText(reinterpret_cast<const uint8_t*>(safe), std::strlen(safe));
}

void CTQPMessage::addString(const std::string& text)
{
    appendText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void CTQPMessage::addString(const std::string* text)
{
    addString(text != nullptr ? *text : std::string());
}

void CTQPMessage::addWString(const std::wstring& text)
{
    if (m_stored)
        return;
    // A wstr carries no mark: a leading U+FEFF is a character like any other.
    unicode::UTFConverter converter;
    converter.setUnmarkedString(text);
    const auto units = converter.getUTF16String(false, unicode::HostEndian);
    size_t count = converter.numberOfUTF16Bytes(false) / 2;
    // The limit is odd, so at most 32767 units (65534 bytes) fit. If the last of them is a high
    // surrogate it goes too, leaving 32766 units. Cutting here means appendText finds nothing more
    // to shorten.
    if (count * 2 > TQP_MAX_TEXT_BYTES) {
        count = TQP_MAX_TEXT_BYTES / 2;
        // Never end on the first half of a surrogate pair.
        if (units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF)
            --count;
    }
    std::vector<uint8_t> bytes(count * 2);
    // The units are in host order; storing them singly gives little-endian bytes on any host.
    for (size_t i = 0; i < count; ++i)
        ByteOrder::storeLE16(bytes.data() + 2 * i, units[i]);
    appendText(bytes.data(), bytes.size());
}

void CTQPMessage::addWString(const std::wstring* text)
{
    addWString(text != nullptr ? *text : std::wstring());
}

void CTQPMessage::messageStore()
{
    ensureHead();
    // Length and index come from m_bytes and m_index, replacing the provisional length and
    // anything set by embedSize. A record with one u16 field gets length 7.
    MessageFrameHeader{m_index, static_cast<uint32_t>(m_bytes.size())}.writeTo(m_bytes.data());
    m_stored = true;
}

void CTQPMessage::embedIndex(uint8_t index)
{
    ensureHead();
    // Both places are needed: the byte takes effect at once, even in a stored record, and m_index
    // is what messageStore writes later.
    m_bytes[0] = index;
    m_index = index;
}

void CTQPMessage::embedSize(uint32_t size)
{
    ensureHead();
    ByteOrder::storeLE32(m_bytes.data() + 1, size);
}

void CTQPMessage::setMessage(const uint8_t* payload, uint32_t count, uint8_t index)
{
    m_bytes.assign(MessageFrameHeader::kWireSize, 0);
    MessageFrameHeader{index, count + 5}.writeTo(m_bytes.data());
    if (payload != nullptr)
        m_bytes.insert(m_bytes.end(), payload, payload + count);
    m_index = index;
    m_stored = false;
}

void CTQPMessage::copyCreateMessage(const uint8_t* bytes, uint32_t available)
{
    if (bytes == nullptr)
        return;
    if (available < MessageFrameHeader::kWireSize)
        throw kOutOfScope;
    const MessageFrameHeader head = MessageFrameHeader::readFrom(bytes);
    // Both bounds are checked before m_bytes changes, so a bad head leaves the record as it was.
    // The lower bound guarantees a full head, the upper one keeps the copy inside the buffer.
    if (head.length < MessageFrameHeader::kWireSize || head.length > available)
        throw kOutOfScope;
    // Copies only the announced length. With 20 bytes available and a length of 9, the other 11
    // are ignored and may hold the next records.
    m_bytes.assign(bytes, bytes + head.length);
    m_index = head.index;
    m_readPosition = MessageFrameHeader::kWireSize;
    m_stored = true;
}

void CTQPMessage::createMessage(std::unique_ptr<uint8_t[]> buffer, uint32_t bufferSize)
{
    if (!buffer)
        return;
    if (bufferSize < MessageFrameHeader::kWireSize)
        throw kOutOfScope;
    const MessageFrameHeader head = MessageFrameHeader::readFrom(buffer.get());
    if (head.length < MessageFrameHeader::kWireSize || head.length > bufferSize)
        throw kOutOfScope;
    // The bytes are copied, and the buffer itself is freed when the function ends, also after a
    // throw.
    m_bytes.assign(buffer.get(), buffer.get() + head.length);
    m_index = head.index;
    m_readPosition = MessageFrameHeader::kWireSize;
    // Unlike copyCreateMessage, the record stays open, so further fields can be appended behind
    // the received ones.
    m_stored = false;
}

const uint8_t* CTQPMessage::take(size_t width)
{
    // The first test keeps the unsigned subtraction from wrapping. With 9 bytes held and the
    // position at 8, a two-byte read finds one byte and throws.
    if (m_readPosition > m_bytes.size() || m_bytes.size() - m_readPosition < width)
        throw kOutsideScope;
    // Points into m_bytes, so it must be used before the record changes; the getters decode it at
    // once.
    const uint8_t* at = m_bytes.data() + m_readPosition;
    m_readPosition += static_cast<uint32_t>(width);
    return at;
}

uint8_t CTQPMessage::getChar()
{
    return *take(1);
}

bool CTQPMessage::getBool()
{
    return *take(1) != 0;
}

uint16_t CTQPMessage::getShort()
{
    return ByteOrder::loadLE16(take(2));
}

int16_t CTQPMessage::getsShort()
{
    return static_cast<int16_t>(ByteOrder::loadLE16(take(2)));
}

uint32_t CTQPMessage::getInteger()
{
    return ByteOrder::loadLE32(take(4));
}

int32_t CTQPMessage::getsInteger()
{
    return static_cast<int32_t>(ByteOrder::loadLE32(take(4)));
}

int64_t CTQPMessage::getsInteger64()
{
    return static_cast<int64_t>(ByteOrder::loadLE64(take(8)));
}

float CTQPMessage::getFloat()
{
    return std::bit_cast<float>(ByteOrder::loadLE32(take(4)));
}

std::string CTQPMessage::getString()
{
    const uint16_t count = getShort();
    // getShort has already proved that the position lies within the record, so the subtraction
    // cannot wrap. On a throw here the count has been consumed but the text has not.
    if (m_bytes.size() - m_readPosition < count)
        throw kOutOfScope;
    std::string text(reinterpret_cast<const char*>(m_bytes.data() + m_readPosition), count);
    m_readPosition += count;
    return text;
}

std::wstring CTQPMessage::getWString()
{
    const uint16_t count = getShort();
    if (m_bytes.size() - m_readPosition < count)
        throw kOutOfScope;
    // The units keep their wire (little-endian) order; an odd last byte is ignored.
    std::vector<uint16_t> units(count / 2 + 1, 0);
    // Copies whole units only, but the position moves by the full count: a count of 7 yields three
    // units and skips seven bytes. The spare zero unit ends the text, as the converter gets a
    // pointer without a length.
    std::memcpy(units.data(), m_bytes.data() + m_readPosition, (count / 2) * 2);
    m_readPosition += count;
    unicode::UTFConverter converter;
    converter.setUnmarkedString(units.data(), unicode::LittleEndian);
    return converter.getWString();
}

void CTQPMessage::getCharString(char* destination, size_t size)
{
    // Cleared before anything can throw, so the caller finds an empty text after a failed read.
    if (destination != nullptr && size > 0)
        std::memset(destination, 0, size);
    const uint16_t count = getShort();
    if (m_bytes.size() - m_readPosition < count)
        throw kOutOfScope;
    // One byte stays free for the NUL left by the zero fill: a size of 8 takes at most 7 bytes.
    // Size 0 is tested first because size - 1 would wrap.
    if (destination == nullptr || size == 0 || count > size - 1)
        throw kNoSpace;
    std::memcpy(destination, m_bytes.data() + m_readPosition, count);
    m_readPosition += count;
}

uint8_t CTQPMessage::peekIndex() const
{
    return m_bytes.empty() ? 0 : m_bytes[0];
}

uint32_t CTQPMessage::peekSize() const
{
    // This is the length the head claims, which can differ from getMessageLen until messageStore
    // has run.
    return m_bytes.size() < MessageFrameHeader::kWireSize ? 0 : ByteOrder::loadLE32(m_bytes.data() + 1);
}

uint32_t CTQPMessage::getMessageLen() const
{
    return static_cast<uint32_t>(m_bytes.size());
}

const uint8_t* CTQPMessage::getMessageBuffer() const
{
    return m_bytes.data();
}

bool CTQPMessage::isStored() const
{
    return m_stored;
}

std::unique_ptr<CTQPMessage> createSeqMessage(uint16_t command, uint16_t version)
{
    auto message = std::make_unique<CTQPMessage>();
    // Two u16 fields make 4 payload bytes, so the stored length is 9. The index stays 0, which is
    // where readAcceptedBatch looks for this record.
    message->createMessage(4);
    message->addShort(version);
    message->addShort(command);
    message->messageStore();
    return message;
}

} // namespace trans
