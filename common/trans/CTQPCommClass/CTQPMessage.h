// TQP wire format: batch header, record head, and the record object that is
// built field by field or read from a received batch. All values little-endian.
//
// Reads past the end throw plain character-string texts (const char*):
// "Reading outside scope" from scalar reads (the read position is unchanged),
// "Reading out of scope" from string reads and record builders, and
// "Not enough space to copy data" from getCharString.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trans {

// Largest total record length a receiver accepts in one batch.
inline constexpr uint32_t TQP_MAX_MESSAGE_SIZE = 128000;

// Most records a batch can announce (the count is one byte).
inline constexpr size_t TQP_MAX_BATCH_RECORDS = 255;

// Longest str/wstr payload: the byte count is a u16.
inline constexpr size_t TQP_MAX_TEXT_BYTES = 65535;

// Head of a batch: u8 record count, u32 total record length, u32 checksum.
struct BatchHeader {
    static constexpr size_t kWireSize = 9;
    uint8_t count = 0;
    uint32_t totalLength = 0;
    uint32_t checksum = 0;

    void writeTo(uint8_t* out) const;
    static BatchHeader readFrom(const uint8_t* in);
};

// Head of a record: u8 index, u32 length including these five bytes.
struct MessageFrameHeader {
    static constexpr size_t kWireSize = 5;
    uint8_t index = 0;
    uint32_t length = 0;

    void writeTo(uint8_t* out) const;
    static MessageFrameHeader readFrom(const uint8_t* in);
};

// Sum of all bytes, each 0..255, in a wrapping 32-bit sum.
uint32_t batchChecksum(const uint8_t* data, size_t size);

class CTQPMessage {
public:
    CTQPMessage();

    // Building: a provisional head for `payloadSize` bytes, then fields, then
    // messageStore(). Adds do nothing once the record is stored.
    void createMessage(uint32_t payloadSize);
    void addChar(uint8_t value);
    void addBool(bool value);
    void addShort(uint16_t value);
    void addInteger(uint32_t value);
    void addInteger64(int64_t value);
    void addFloat(float value);
    // str: u16 byte count, then the bytes (a longer text is cut to 65535 bytes).
    void addCharString(const char* text);
    void addString(const std::string& text);
    void addString(const std::string* text);
    // wstr: u16 byte count, then UTF-16LE (a longer text is cut on a
    // character boundary to at most 65535 bytes).
    void addWString(const std::wstring& text);
    void addWString(const std::wstring* text);
    // Writes the real length and the index into the head; the record is complete.
    void messageStore();
    // Write the head bytes directly. embedIndex also becomes the index the
    // record is stored with.
    void embedIndex(uint8_t index);
    void embedSize(uint32_t size);
    // An unstored record from a ready payload.
    void setMessage(const uint8_t* payload, uint32_t count, uint8_t index);

    // Reading: a stored record copied from the front of `available` bytes; a
    // null buffer leaves the record unchanged.
    void copyCreateMessage(const uint8_t* bytes, uint32_t available);
    // The same from an owned buffer holding one whole record; left unstored.
    void createMessage(std::unique_ptr<uint8_t[]> buffer, uint32_t bufferSize);

    uint8_t getChar();
    bool getBool();
    uint16_t getShort();
    int16_t getsShort();
    uint32_t getInteger();
    int32_t getsInteger();
    int64_t getsInteger64();
    float getFloat();
    std::string getString();
    std::wstring getWString();
    // Copies a str into `destination` (zero-filled first, NUL-terminated).
    void getCharString(char* destination, size_t size);

    uint8_t peekIndex() const;
    uint32_t peekSize() const;
    // Bytes the record holds now.
    uint32_t getMessageLen() const;
    const uint8_t* getMessageBuffer() const;
    bool isStored() const;

private:
    void ensureHead();
    bool canAdd();
    void appendText(const uint8_t* bytes, size_t count);
    // Checked scalar read: throws without moving the read position.
    const uint8_t* take(size_t width);

    std::vector<uint8_t> m_bytes;
    uint32_t m_readPosition = 0;
    uint8_t m_index = 0;
    bool m_stored = false;
};

// Record 0 of a request: payload u16 version, then u16 command.
std::unique_ptr<CTQPMessage> createSeqMessage(uint16_t command, uint16_t version);

} // namespace trans
