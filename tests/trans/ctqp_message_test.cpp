/*
 * Pins the byte layout of records and of the batch head that precedes them. A record is an index
 * byte, a four-byte little-endian length that includes this five-byte head, and a payload without
 * type tags. Records are built with createMessage, the add calls, embedIndex and messageStore, or
 * loaded from received bytes, and their fields are then read back in the order they were added.
 * Most layouts are compared with literal bytes, because a round trip alone would miss a mistake
 * made the same way in writing and reading.
 */
#include "tests/trans/RecordBytes.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/CTQPMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using trans::CTQPMessage;

using recordtest::Bytes;
using recordtest::bytesOf;
using recordtest::payloadOf;
using recordtest::received;
using recordtest::thrownText;

// Widths on the wire, 1 + 4 + 4 and 1 + 4, with no padding between the fields.
static_assert(trans::BatchHeader::kWireSize == 9);
static_assert(trans::MessageFrameHeader::kWireSize == 5);
static_assert(trans::TQP_MAX_MESSAGE_SIZE == 128000);

TEST(CTQPMessage, SequenceRecordGoldenBytes)
{
    const auto message = trans::createSeqMessage(11, 1);
    EXPECT_TRUE(message->isStored());
    // The second argument comes first in the payload: 01 00, then 0B 00 for 11. The length is 5 +
    // 2 + 2 = 9.
    EXPECT_EQ(bytesOf(*message), (Bytes{0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0B, 0x00}));
}

TEST(CTQPMessage, StoreWritesLengthAndIndexAndFreezesTheRecord)
{
    CTQPMessage message;
    message.createMessage(4);
    // createMessage takes the expected payload size, so 4 gives a provisional length of 5 + 4 = 9
    // before a field is added.
    EXPECT_EQ(bytesOf(message), (Bytes{0, 9, 0, 0, 0}));
    message.addChar(1);
    message.addChar(2);
    message.addShort(0x0403);
    message.embedIndex(1);
    message.messageStore();
    EXPECT_EQ(message.peekSize(), 9u);
    EXPECT_EQ(message.peekIndex(), 1);
    // After the store, add calls drop their value without an error, so the bytes stay in step with
    // the length already written.
    message.addInteger(7);
    message.addString(std::string("late"));
    EXPECT_EQ(bytesOf(message), (Bytes{1, 9, 0, 0, 0, 1, 2, 3, 4}));

    // The provisional length is corrected by the store.
    CTQPMessage wrongGuess;
    wrongGuess.createMessage(100);
    wrongGuess.addChar(5);
    wrongGuess.messageStore();
    EXPECT_EQ(wrongGuess.peekSize(), 6u);
    // embedSize still works on a stored record. It rewrites the length field alone: peekSize then
    // says 77 although the payload is one byte.
    wrongGuess.embedSize(77);
    EXPECT_EQ(wrongGuess.peekSize(), 77u);
}

TEST(CTQPMessage, FieldKindsGoldenBytes)
{
    // The count in front of a text is in bytes, not characters: one wide character counts as 2.
    EXPECT_EQ(payloadOf([](auto& m) { m.addWString(std::wstring(L"A")); }), (Bytes{0x02, 0x00, 0x41, 0x00}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addWString(std::wstring()); }), (Bytes{0x00, 0x00}));
    // U+1F600 lies beyond 16 bits and becomes a surrogate pair. 0x1F600 - 0x10000 = 0xF600; its
    // upper ten bits 0x3D give D83D, its lower ten 0x200 give DE00, both stored low byte first.
    EXPECT_EQ(payloadOf([](auto& m) { m.addWString(std::wstring(1, wchar_t(0x1F600))); }),
              (Bytes{0x04, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addString(std::string("ab")); }), (Bytes{0x02, 0x00, 'a', 'b'}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addCharString("ab"); }), (Bytes{0x02, 0x00, 'a', 'b'}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addShort(static_cast<uint16_t>(int16_t(-2))); }), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addInteger(0x01020304); }), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addInteger64(-2); }), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 1.0f is 0x3F800000 in IEEE 754, again low byte first.
    EXPECT_EQ(payloadOf([](auto& m) { m.addFloat(1.0f); }), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addBool(true); }), (Bytes{1}));
    EXPECT_EQ(payloadOf([](auto& m) { m.addChar(static_cast<uint8_t>(int8_t(-1))); }), (Bytes{0xFF}));
}

TEST(CTQPMessage, EveryFieldKindRoundTrips)
{
    CTQPMessage built;
    // The fields below add up to 59 payload bytes, so the store corrects the provisional 69 to 64.
    built.createMessage(64);
    built.addChar(200);
    built.addBool(true);
    built.addShort(65000);
    // Signed values travel through the unsigned add calls: -300 is sent as 0xFED4, and getsShort
    // turns it back.
    built.addShort(static_cast<uint16_t>(int16_t(-300)));
    built.addInteger(4000000000u);
    built.addInteger(static_cast<uint32_t>(-70000));
    built.addInteger64(-5000000000LL);
    built.addFloat(2.5f);
    // The explicit size keeps the zero byte in the text. On the wire the count ends a text, not a
    // terminator.
    const std::string narrow("bytes\0inside", 12);
    built.addString(&narrow);
    const std::wstring wide = L"\u00E9t\u00E9 \U0001F600";
    built.addWString(&wide);
    built.addCharString("abc");
    built.embedIndex(1);
    built.messageStore();

    const Bytes bytes = bytesOf(built);
    CTQPMessage message;
    message.copyCreateMessage(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(message.isStored());
    EXPECT_EQ(message.peekIndex(), 1);
    // Reads must follow the order of the add calls: the payload does not say what kind of field
    // comes next.
    EXPECT_EQ(message.getChar(), 200);
    EXPECT_TRUE(message.getBool());
    EXPECT_EQ(message.getShort(), 65000);
    EXPECT_EQ(message.getsShort(), -300);
    EXPECT_EQ(message.getInteger(), 4000000000u);
    EXPECT_EQ(message.getsInteger(), -70000);
    EXPECT_EQ(message.getsInteger64(), -5000000000LL);
    EXPECT_EQ(message.getFloat(), 2.5f);
    EXPECT_EQ(message.getString(), narrow);
    EXPECT_EQ(message.getWString(), wide);
    char text[8];
    message.getCharString(text, sizeof(text));
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(thrownText([&] { message.getChar(); }), "Reading outside scope");
}

TEST(CTQPMessage, ReadsPastTheEndThrowTheirTexts)
{
    // A failed scalar read leaves the position where it was.
    CTQPMessage oneByte = received({0x2A});
    EXPECT_EQ(thrownText([&] { oneByte.getsShort(); }), "Reading outside scope");
    EXPECT_EQ(thrownText([&] { oneByte.getInteger(); }), "Reading outside scope");
    EXPECT_EQ(thrownText([&] { oneByte.getsInteger64(); }), "Reading outside scope");
    EXPECT_EQ(thrownText([&] { oneByte.getFloat(); }), "Reading outside scope");
    EXPECT_EQ(oneByte.getChar(), 0x2A);

    // A string read has consumed its count when it throws.
    CTQPMessage shortText = received({0x05, 0x00, 'a', 'b', 0x01});
    // The count says 5 but three bytes are left; the next read starts right after the count.
    EXPECT_EQ(thrownText([&] { shortText.getString(); }), "Reading out of scope");
    EXPECT_EQ(shortText.getChar(), 'a');
    CTQPMessage shortWide = received({0x04, 0x00, 'a', 0x00});
    EXPECT_EQ(thrownText([&] { shortWide.getWString(); }), "Reading out of scope");
    CTQPMessage noCount = received({0x01});
    // One byte cannot hold the two-byte count, so the message is that of a scalar read, "outside
    // scope", not that of a text, "out of scope".
    EXPECT_EQ(thrownText([&] { noCount.getString(); }), "Reading outside scope");

    char small[3];
    CTQPMessage tooLong = received({0x03, 0x00, 'a', 'b', 'c'});
    // Three characters and their terminator need four bytes, one more than the buffer has.
    EXPECT_EQ(thrownText([&] { tooLong.getCharString(small, sizeof(small)); }), "Not enough space to copy data");
    CTQPMessage cut = received({0x03, 0x00, 'a'});
    // This buffer is too small as well, yet the missing data is what gets reported: that check
    // comes first.
    EXPECT_EQ(thrownText([&] { cut.getCharString(small, sizeof(small)); }), "Reading out of scope");
    CTQPMessage fits = received({0x02, 0x00, 'a', 'b'});
    fits.getCharString(small, sizeof(small));
    EXPECT_STREQ(small, "ab");
}

TEST(CTQPMessage, CopyCreateChecksTheRecordLength)
{
    // Three bad inputs: fewer bytes than a record head, a length below the head's own 5, and a
    // length of 7 with 6 bytes given.
    const Bytes four = {1, 5, 0, 0};
    const Bytes lengthThree = {1, 3, 0, 0, 0, 9};
    const Bytes lengthTooLarge = {1, 7, 0, 0, 0, 9};
    CTQPMessage message;
    EXPECT_EQ(thrownText([&] { message.copyCreateMessage(four.data(), 4); }), "Reading out of scope");
    EXPECT_EQ(thrownText([&] { message.copyCreateMessage(lengthThree.data(), 6); }), "Reading out of scope");
    EXPECT_EQ(thrownText([&] { message.copyCreateMessage(lengthTooLarge.data(), 6); }), "Reading out of scope");
    // A null source is no error, whatever size comes with it: nothing is thrown and the message
    // has length 0.
    message.copyCreateMessage(nullptr, 100);
    EXPECT_EQ(message.getMessageLen(), 0u);

    // Length exactly 5: an empty payload; bytes after the record are not taken.
    const Bytes exact = {3, 5, 0, 0, 0, 0xAA};
    message.copyCreateMessage(exact.data(), 6);
    EXPECT_EQ(message.peekIndex(), 3);
    EXPECT_EQ(message.getMessageLen(), 5u);
    EXPECT_EQ(thrownText([&] { message.getChar(); }), "Reading outside scope");
}

TEST(CTQPMessage, OwnedBufferRecordIsUnstored)
{
    auto buffer = std::make_unique<uint8_t[]>(8);
    // The length 7 is smaller than the buffer's 8 bytes, so the payload is 34 12 and the trailing
    // EE does not belong to the record.
    const uint8_t bytes[8] = {2, 7, 0, 0, 0, 0x34, 0x12, 0xEE};
    std::memcpy(buffer.get(), bytes, 8);
    CTQPMessage message;
    message.createMessage(std::move(buffer), 8);
    // Fields can be read at once, but unlike a record from copyCreateMessage this one does not
    // count as stored, and CTrans::setMessage refuses unstored records.
    EXPECT_FALSE(message.isStored());
    EXPECT_EQ(message.getMessageLen(), 7u);
    EXPECT_EQ(message.getShort(), 0x1234);

    auto tooShort = std::make_unique<uint8_t[]>(6);
    // The record claims 9 bytes and the buffer has 6; taking over a buffer checks the length just
    // as copying does.
    const uint8_t longer[6] = {2, 9, 0, 0, 0, 1};
    std::memcpy(tooShort.get(), longer, 6);
    EXPECT_EQ(thrownText([&] { message.createMessage(std::move(tooShort), 6); }), "Reading out of scope");
}

TEST(CTQPMessage, SetMessageBuildsAnUnstoredRecord)
{
    const uint8_t payload[] = {7, 8};
    CTQPMessage message;
    // The arguments are payload, payload size and index; the length becomes 5 + 2 = 7.
    message.setMessage(payload, 2, 4);
    EXPECT_FALSE(message.isStored());
    EXPECT_EQ(bytesOf(message), (Bytes{4, 7, 0, 0, 0, 7, 8}));
}

TEST(CTQPMessage, BoolReadsAnyNonZeroByteAsTrue)
{
    CTQPMessage message = received({0x02, 0x00});
    EXPECT_TRUE(message.getBool());
    EXPECT_FALSE(message.getBool());
}

TEST(CTQPMessage, WideTextReadingRules)
{
    // An odd last byte is ignored.
    CTQPMessage odd = received({0x03, 0x00, 'A', 0x00, 'B'});
    EXPECT_EQ(odd.getWString(), L"A");
    // A wstr carries no mark: a leading FF FE is the character U+FEFF, and the units
    // after it stay little-endian.
    CTQPMessage marked = received({0x04, 0x00, 0xFF, 0xFE, 0x00, 'A'});
    EXPECT_EQ(marked.getWString(), (std::wstring{wchar_t(0xFEFF), wchar_t(0x4100)}));
    CTQPMessage pair = received({0x04, 0x00, 0x3D, 0xD8, 0x00, 0xDE});
    EXPECT_EQ(pair.getWString(), std::wstring(1, wchar_t(0x1F600)));
}

TEST(CTQPMessage, LeadingByteOrderMarkCharacterRoundTripsByteExact)
{
    // A converter that takes a leading FF FE or FE FF for a byte order mark would drop the
    // character, and for FE FF also swap the units after it. The last case has the character in
    // the middle, where it is no mark either way.
    const struct {
        std::wstring text;
        Bytes wire;
    } cases[] = {
        {std::wstring{wchar_t(0xFEFF), L'a', L'b'}, {0x06, 0x00, 0xFF, 0xFE, 'a', 0x00, 'b', 0x00}},
        {std::wstring{wchar_t(0xFEFF)}, {0x02, 0x00, 0xFF, 0xFE}},
        {std::wstring{wchar_t(0xFFFE), L'x'}, {0x04, 0x00, 0xFE, 0xFF, 'x', 0x00}},
        {std::wstring{wchar_t(0xFEFF), wchar_t(0x1F600)}, {0x06, 0x00, 0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}},
        {std::wstring{L'a', wchar_t(0xFEFF)}, {0x04, 0x00, 'a', 0x00, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        const Bytes payload = payloadOf([&](auto& m) { m.addWString(c.text); });
        EXPECT_EQ(payload, c.wire);
        CTQPMessage back = received(payload);
        EXPECT_EQ(back.getWString(), c.text);
    }
}

TEST(CTQPMessage, OverlongTextsAreClampedNotWrapped)
{
    // 65535 is the largest count two bytes can hold. Without the clamp 65536 would be written as 0
    // and 70000 as 4464, and a reader would take the rest of the text for further fields.
    for (size_t size : {size_t(65535), size_t(65536), size_t(70000)}) {
        const Bytes payload = payloadOf([&](auto& m) { m.addString(std::string(size, 'x')); });
        const size_t written = std::min<size_t>(size, 65535);
        ASSERT_EQ(payload.size(), 2 + written) << size;
        EXPECT_EQ(ByteOrder::loadLE16(payload.data()), written) << size;
    }
    // A surrogate pair straddling the limit is left out whole.
    std::wstring wide(32766, L'a');
    // The 32766 letters take 65532 bytes. The pair would need four more and reach 65536, one over
    // the limit, though its first half alone would fit.
    wide.push_back(wchar_t(0x1F600));
    const Bytes payload = payloadOf([&](auto& m) { m.addWString(wide); });
    EXPECT_EQ(ByteOrder::loadLE16(payload.data()), 65532);
    ASSERT_EQ(payload.size(), 2u + 65532u);
    CTQPMessage back = received(payload);
    EXPECT_EQ(back.getWString(), std::wstring(32766, L'a'));

    const Bytes plain = payloadOf([&](auto& m) { m.addWString(std::wstring(40000, L'b')); });
    // 40000 letters need 80000 bytes. The limit of 65535 is odd, so the cut falls at 65534, after
    // 32767 whole units.
    EXPECT_EQ(ByteOrder::loadLE16(plain.data()), 65534);
}

TEST(CTQPMessage, BatchHeadsAndChecksum)
{
    uint8_t head[9];
    trans::BatchHeader{2, 21, 0x01020304}.writeTo(head);
    EXPECT_EQ(Bytes(head, head + 9), (Bytes{2, 21, 0, 0, 0, 4, 3, 2, 1}));
    const trans::BatchHeader back = trans::BatchHeader::readFrom(head);
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.totalLength, 21u);
    EXPECT_EQ(back.checksum, 0x01020304u);

    uint8_t frame[5];
    trans::MessageFrameHeader{1, 300}.writeTo(frame);
    // 300 is 0x012C, hence 2C 01 00 00.
    EXPECT_EQ(Bytes(frame, frame + 5), (Bytes{1, 0x2C, 0x01, 0, 0}));

    const Bytes ones(1000, 0xFF);
    // The checksum adds bytes as unsigned values in more than 16 bits: 1000 * 255 = 255000. Signed
    // bytes would count as -1 each.
    EXPECT_EQ(trans::batchChecksum(ones.data(), ones.size()), 255000u);
    EXPECT_EQ(trans::batchChecksum(nullptr, 0), 0u);
}

TEST(ByteOrder, Swaps)
{
    // Holds on a little-endian host; the swaps below give the same result on either kind.
    EXPECT_FALSE(ByteOrder::isBigEndian());
    EXPECT_EQ(ByteOrder::swapUnsignedShort(0x1234), 0x3412);
    EXPECT_EQ(ByteOrder::swapUnsignedLong(0x12345678u), 0x78563412u);
}
