/*
 * Pins down the bytes that values take inside a record and checks that reading gives the values
 * back. Helpers build the expected little-endian bytes by hand; a test either serialises a value
 * and compares payloads or feeds bytes to the reader. Most of the weight lies on
 * UntranslatedString, a message number with text and typed arguments that can nest, and on the
 * layouts of client messages and billing data, which depend on the version. The allocation
 * functions are replaced for the whole program, and they record sizes while a global switch is on.
 */
#include "tests/trans/RecordBytes.h"

#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/CTQPMessage.h"
#include "common/trans/CTQPCommClass/CutText.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Largest single allocation while `g_trackAllocations` is set, so the tests can
// show that a hostile count is refused before anything big is allocated.
static std::atomic<bool> g_trackAllocations{false};
// Holds a maximum and not a sum. A test sets it to 0 before turning tracking on, or it would see
// the peak of an earlier measurement.
static std::atomic<size_t> g_largestAllocation{0};

// Out of line, so the compiler does not pair the malloc and free inside with
// the new and delete expressions of this file.
__attribute__((noinline)) void* operator new(size_t size)
{
    // This code runs for every allocation in the program, also from other threads, so it works
    // with atomics and must not allocate itself, which would call it again without end.
    if (g_trackAllocations.load(std::memory_order_relaxed)) {
        size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
        // When the exchange fails, `seen` is reloaded with the current maximum. The loop therefore
        // ends either by storing this size or by finding that another thread has stored one at
        // least as large.
        while (size > seen && !g_largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like a lack of memory here. Asking for one byte
    // keeps the promise that new returns a usable pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so the matching delete has to be replaced as well and give it back
// with free.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
// The sized form has to release memory in the same way; free does not need the size.
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

using recordtest::Bytes;
using recordtest::bytesOf;
using recordtest::payloadOf;
using recordtest::received;
using recordtest::thrownText;
using trans::CTQPMessage;

// A negative number is passed as its unsigned pattern: uint32_t(-2) gives FE FF FF FF.
Bytes le32(uint32_t v)
{
    Bytes b(4);
    ByteOrder::storeLE32(b.data(), v);
    return b;
}

Bytes le16(uint16_t v)
{
    Bytes b(2);
    ByteOrder::storeLE16(b.data(), v);
    return b;
}

// wstr of an ASCII text.
Bytes wstr(const std::string& ascii)
{
    // The prefix counts bytes, not characters: "A" becomes 2, 0, 0x41, 0. The zero high byte added
    // for each character is right for ASCII alone.
    Bytes b = le16(static_cast<uint16_t>(ascii.size() * 2));
    for (char c : ascii) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

// One byte per character behind a 16-bit length, so "ab" becomes 2, 0, 0x61, 0x62. The cast would
// cut the length of a text above 65535 bytes.
Bytes str(const std::string& text)
{
    Bytes b = le16(static_cast<uint16_t>(text.size()));
    for (char c : text)
        b.push_back(static_cast<uint8_t>(c));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// An exception from the reader passes through to the caller, and the partly read value is lost
// with it. A test that needs the partial value must hold its own record and target.
UntranslatedString readBack(const Bytes& payload)
{
    CTQPMessage record = received(payload);
    UntranslatedString value;
    message::getFromMessage(record, value);
    return value;
}

} // namespace

TEST(MessageSerialisation, ScalarsAndStringsHaveTheirWireKinds)
{
    // The C++ type of the argument picks the overload and with it the width on the wire, which is
    // why the literals in this test are cast.
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, short(-2)); }), (Bytes{0xFE, 0xFF}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, static_cast<unsigned short>(0x1234)); }),
              (Bytes{0x34, 0x12}));
    // 1.0f has the bit pattern 0x3F800000, stored with its lowest byte first.
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, 1.0f); }), (Bytes{0, 0, 0x80, 0x3F}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, 0x01020304u); }), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, -1); }), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, char(-1)); }), (Bytes{0xFF}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, static_cast<unsigned char>(7)); }),
              (Bytes{7}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, true); }), (Bytes{1}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, std::string("ab")); }), str("ab"));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, std::wstring(L"A")); }),
              (Bytes{2, 0, 0x41, 0}));

    EXPECT_EQ(message::sizeInMessage(short(0)), 2u);
    EXPECT_EQ(message::sizeInMessage(static_cast<unsigned short>(0)), 2u);
    EXPECT_EQ(message::sizeInMessage(0.0f), 4u);
    EXPECT_EQ(message::sizeInMessage(0u), 4u);
    EXPECT_EQ(message::sizeInMessage(0), 4u);
    EXPECT_EQ(message::sizeInMessage(char(0)), 1u);
    EXPECT_EQ(message::sizeInMessage(static_cast<unsigned char>(0)), 1u);
    EXPECT_EQ(message::sizeInMessage(false), 1u);
    // The size of a text includes its two-byte length: 2 + 3 = 5 for the narrow form and 2 + 3 * 2
    // = 8 for the wide one.
    EXPECT_EQ(message::sizeInMessage(std::string("abc")), 5u);
    EXPECT_EQ(message::sizeInMessage(std::wstring(L"abc")), 8u);
}

TEST(MessageSerialisation, ScalarsAndStringsReadBack)
{
    // All values share one record. These values have no type marks between them, so the reads
    // below must come in exactly this order and with these types; one wrong width would shift
    // everything after it.
    CTQPMessage record = received(cat({{0xFE, 0xFF}, {0x34, 0x12}, {0, 0, 0x80, 0x3F}, {4, 3, 2, 1},
                                       {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF}, {7}, {2}, str("ab"), wstr("A")}));
    short s = 0;
    unsigned short us = 0;
    float f = 0;
    unsigned int ui = 0;
    int i = 0;
    char c = 0;
    unsigned char uc = 0;
    bool b = false;
    std::string text;
    std::wstring wide;
    message::getFromMessage(record, s);
    message::getFromMessage(record, us);
    message::getFromMessage(record, f);
    message::getFromMessage(record, ui);
    message::getFromMessage(record, i);
    message::getFromMessage(record, c);
    message::getFromMessage(record, uc);
    message::getFromMessage(record, b);
    message::getFromMessage(record, text);
    message::getFromMessage(record, wide);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(us, 0x1234);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(ui, 0x01020304u);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(c, char(-1));
    EXPECT_EQ(uc, 7);
    EXPECT_TRUE(b) << "any non-zero byte is true";
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(wide, L"A");
}

TEST(MessageSerialisation, CreateMessageOfShortAndTextPair)
{
    const auto record = message::createMessage(std::pair<short, std::string>(3, "ab"));
    EXPECT_TRUE(record->isStored());
    // A record starts with its type byte and a 32-bit total length that includes these five bytes:
    // 5 + 2 for the short + 2 + 2 for the text = 11, or 0x0B. A pair is written first member
    // first.
    EXPECT_EQ(bytesOf(*record), (Bytes{0x01, 0x0B, 0, 0, 0, 0x03, 0x00, 0x02, 0x00, 0x61, 0x62}));

    const auto second = message::createMessage(std::pair<std::string, int>("x", 5));
    EXPECT_EQ(bytesOf(*second), (Bytes{0x01, 0x0C, 0, 0, 0, 1, 0, 'x', 5, 0, 0, 0}));
    EXPECT_EQ(bytesOf(*message::createMessage(true)), (Bytes{1, 6, 0, 0, 0, 1}));
}

TEST(UntranslatedStringWire, BuiltInTextAndOneWideArgument)
{
    // The number 4 selects a built-in text, so the text argument can stay empty. The last argument
    // is the number of placeholders, each of which is filled by setArgument.
    UntranslatedString value(4, L"", 1);
    value.setArgument(0, std::wstring(L"doc.pdf"));
    // The layout is number, argument count, text, and then a 16-bit tag and a value for each
    // argument. Tag 0 stands for a wide text.
    EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, value); }),
              cat({{0x04, 0, 0, 0}, {0x01, 0, 0, 0}, wstr("Could not print %1%."), {0, 0}, wstr("doc.pdf")}));
}

TEST(UntranslatedStringWire, OwnTextOrNoText)
{
    // The number -2 means that the value brings its own text. With -1 the text is sent empty, even
    // though "Hi" was passed in.
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, UntranslatedString(-2, L"Hi", 0)); }),
              cat({le32(uint32_t(-2)), le32(0), wstr("Hi")}));
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, UntranslatedString(-1, L"Hi", 0)); }),
              cat({le32(uint32_t(-1)), le32(0), {0, 0}}));
}

// Each argument type has one tag, on the way out and on the way in.
TEST(UntranslatedStringWire, ArgumentTagsMapToTypesBothWays)
{
    struct Case {
        UntranslatedString::Argument value;
        uint16_t tag;
        Bytes body;
        // The index does not match the tag for every type: an int has tag 5 but index 2, and a
        // short has tag 2 but index 3. Using the index as the tag would therefore write wrong
        // records.
        int which;  // alternative index of the variant
    };
    const std::vector<Case> cases = {
        {std::wstring(L"w"), 0, wstr("w"), 0},
        {std::string("n"), 1, str("n"), 1},
        {short(-3), 2, {0xFD, 0xFF}, 3},
        {2.5f, 3, {0, 0, 0x20, 0x40}, 4},
        {UntranslatedString(-2, L"x", 0), 4, cat({le32(uint32_t(-2)), le32(0), wstr("x")}), 5},
        {int(70000), 5, le32(70000), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        UntranslatedString value(-1, L"", 1);
        value.setArgument(0, c.value);
        // The outer value has number -1, one argument and no text, so the cases differ just in the
        // tag and the bytes behind it.
        const Bytes wire = cat({le32(uint32_t(-1)), le32(1), {0, 0}, le16(c.tag), c.body});
        EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, value); }), wire);

        const UntranslatedString back = readBack(wire);
        ASSERT_EQ(back.argumentCount(), 1u);
        EXPECT_EQ(back.arguments()[0].which(), c.which);
        // Writing the value that was read must give the same bytes again, which checks the content
        // of every argument type without a separate comparison for each.
        EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, back); }), wire);
    }
}

TEST(UntranslatedStringWire, UnknownTagBecomesDashAndReadingGoesOn)
{
    // Tag 7 is unknown, and the reader has no length for it, so it takes no bytes beyond the tag.
    // The next two bytes are then read as tag 5 with the int 42.
    const UntranslatedString value =
        readBack(cat({le32(7), le32(2), wstr("t"), le16(7), le16(5), le32(42)}));
    EXPECT_EQ(value.msgId(), 7);
    EXPECT_EQ(value.text(), L"t");
    ASSERT_EQ(value.argumentCount(), 2u);
    EXPECT_EQ(boost::get<std::string>(value.arguments()[0]), "-");
    EXPECT_EQ(boost::get<int>(value.arguments()[1]), 42);
}

TEST(UntranslatedStringWire, NestedValueRoundTripsAndLaterArgumentsFollow)
{
    UntranslatedString inner(44, L"", 2);
    inner.setArgument(0, std::wstring(L"P1"));
    inner.setArgument(1, std::string("jam"));
    UntranslatedString outer(-2, L"%1% / %2%", 2);
    outer.setArgument(0, inner);
    outer.setArgument(1, short(9));

    CTQPMessage record;
    record.createMessage(0);
    message::addToMessage(record, outer);
    // A plain int follows in the same record. It reads back as 123 only if the nested reading used
    // up exactly its own bytes.
    message::addToMessage(record, 123);
    // Storing completes the record, so it has to come before the buffer and its length are copied
    // into the reading record.
    record.messageStore();
    CTQPMessage in;
    in.copyCreateMessage(record.getMessageBuffer(), record.getMessageLen());

    UntranslatedString back;
    message::getFromMessage(in, back);
    int after = 0;
    message::getFromMessage(in, after);
    EXPECT_EQ(after, 123);
    EXPECT_EQ(back.msgId(), -2);
    EXPECT_EQ(back.text(), L"%1% / %2%");
    ASSERT_EQ(back.argumentCount(), 2u);
    const auto& nested = boost::get<UntranslatedString>(back.arguments()[0]);
    EXPECT_EQ(nested.msgId(), 44);
    // The built-in text travels with the value, so the reader gets it from the record along with
    // the number.
    EXPECT_EQ(nested.text(), L"Printer %1% reported: %2%");
    EXPECT_EQ(boost::get<std::wstring>(nested.arguments()[0]), L"P1");
    EXPECT_EQ(boost::get<std::string>(nested.arguments()[1]), "jam");
    EXPECT_EQ(boost::get<short>(back.arguments()[1]), 9);
    // Resolving works from the inside out: the nested value becomes "Printer P1 reported: jam",
    // and that text then fills %1% of the outer one.
    EXPECT_EQ(back.resolve(), L"Printer P1 reported: jam / 9");
}

TEST(UntranslatedStringWire, CountTheRecordCannotHoldIsRefusedBeforeAllocating)
{
    // Announces 4294967295 arguments while only the two bytes of one tag are left in the record.
    const Bytes hostile = cat({le32(3), le32(0xFFFFFFFFu), wstr("x"), le16(7)});
    g_largestAllocation = 0;
    g_trackAllocations = true;
    // thrownText takes up the exception, so the line that turns tracking off is reached. The input
    // was built earlier and does not count towards the maximum.
    const std::string text = thrownText([&] { readBack(hostile); });
    g_trackAllocations = false;
    EXPECT_EQ(text, "Reading out of scope");
    EXPECT_GT(g_largestAllocation.load(), 0u) << "the tracker saw the read's own small buffers";
    // The bound is far below what room for the announced arguments would take, yet leaves space
    // for the small buffers of the read itself.
    EXPECT_LT(g_largestAllocation.load(), 4096u);

    // Two tags fit the two bytes each they need; a third announced one does not.
    const Bytes tags = cat({le16(7), le16(7)});
    EXPECT_EQ(readBack(cat({le32(3), le32(2), {0, 0}, tags})).argumentCount(), 2u);
    EXPECT_EQ(thrownText([&] { readBack(cat({le32(3), le32(3), {0, 0}, tags})); }), "Reading out of scope");
}

namespace {

// `depth` values, each the only argument of the one around it.
Bytes nestedChain(int depth)
{
    Bytes out;
    // A level takes 4 bytes for the number, 4 for the count, 2 for the empty text and 2 for the
    // tag. The innermost has no tag, so a depth of 3 gives 34 bytes.
    out.reserve(size_t(depth) * 12);
    for (int level = 1; level <= depth; ++level) {
        const bool last = level == depth;
        // The innermost value announces no arguments, which ends the chain; every other level
        // announces one.
        const Bytes head = cat({le32(uint32_t(-1)), le32(last ? 0 : 1), {0, 0}});
        out.insert(out.end(), head.begin(), head.end());
        if (!last) {
            // Tag 4 in little-endian order marks a nested value. The head written in the next
            // round is the body of this argument.
            out.push_back(4);
            out.push_back(0);
        }
    }
    return out;
}

} // namespace

TEST(UntranslatedStringWire, DeepNestingIsRefusedWithoutDeepRecursion)
{
    const Bytes deep = nestedChain(10000);
    // 10000 levels take 119998 bytes, plus 5 for the record header. The record must stay within
    // the size limit, so that its depth is the reason for the refusal.
    ASSERT_LE(deep.size() + 5, trans::TQP_MAX_MESSAGE_SIZE);
    EXPECT_EQ(thrownText([&] { readBack(deep); }), "Reading out of scope");

    // Tests both sides of the limit: one level more is refused, and the limit itself is still
    // read. The outermost value counts as the first level.
    EXPECT_EQ(thrownText([&] { readBack(nestedChain(message::kMaxUntranslatedNesting + 1)); }),
              "Reading out of scope");
    const UntranslatedString limit = readBack(nestedChain(message::kMaxUntranslatedNesting));
    EXPECT_EQ(limit.argumentCount(), 1u);
}

TEST(UntranslatedStringWire, ShortRecordKeepsWhatWasRead)
{
    // Two arguments are announced and the 8 bytes left could hold two tags, so the count is
    // accepted. The first is the int 11; the second has a tag for a wide text but no bytes behind
    // it.
    CTQPMessage record = received(cat({le32(5), le32(2), wstr("x"), le16(5), le32(11), le16(0)}));
    UntranslatedString value;
    // Running off the end of the record gives a different text from the refusal of a count or a
    // depth, which reads "Reading out of scope".
    EXPECT_EQ(thrownText([&] { message::getFromMessage(record, value); }), "Reading outside scope");
    // Arguments are added as they are read, so after the exception the value holds one argument
    // and not the two announced.
    ASSERT_EQ(value.argumentCount(), 1u);
    EXPECT_EQ(boost::get<int>(value.arguments()[0]), 11);
}

namespace {

// The plain caption and text differ from what the two messages resolve to, so a test can tell
// which source was sent. Number 77 uses a built-in text, while -2 brings its own.
trans::ClientMessage sampleMessage()
{
    trans::ClientMessage m;
    m.type = 1;
    m.narrowText = "MSG-7";
    m.caption = L"Cap";
    m.text = L"Body";
    m.narrowText2 = "svc";
    m.boxType = 3;
    m.answerRequired = true;
    m.secondFlag = false;
    m.captionMessage = UntranslatedString(77, L"", 1);
    m.captionMessage.setArgument(0, std::string("srv"));
    m.textMessage = UntranslatedString(-2, L"Hello %1%", 1);
    m.textMessage.setArgument(0, 5);
    m.trailingValue = -9;
    return m;
}

} // namespace

TEST(ClientMessageWire, VersionTwoSendsEmptyTextsAndBothMessages)
{
    const trans::ClientMessage m = sampleMessage();
    const auto record = message::createMessage(m, 2);
    const Bytes all = bytesOf(*record);
    // Skips the five bytes of the record header and takes the first ten of the payload: the type,
    // the box type and two empty texts.
    const Bytes head(all.begin() + 5, all.begin() + 5 + 10);
    EXPECT_EQ(head, cat({{1, 0}, le32(3), {0, 0}, {0, 0}}));

    CTQPMessage in;
    in.copyCreateMessage(record->getMessageBuffer(), record->getMessageLen());
    // The record does not say which version it was written in, so the reader has to be told the
    // same number as the writer.
    const trans::ClientMessage back = message::getFromMessage<trans::ClientMessage>(in, 2);
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(back.boxType, 3u);
    EXPECT_EQ(back.caption, L"");
    EXPECT_EQ(back.text, L"");
    EXPECT_EQ(back.narrowText, "MSG-7");
    EXPECT_EQ(back.narrowText2, "svc");
    EXPECT_TRUE(back.answerRequired);
    EXPECT_FALSE(back.secondFlag);
    EXPECT_EQ(back.captionMessage.msgId(), 77);
    EXPECT_EQ(back.captionMessage.resolve(), L"Pellora message from srv");
    EXPECT_EQ(back.textMessage.resolve(), L"Hello 5");
    EXPECT_EQ(back.trailingValue, -9);
}

TEST(ClientMessageWire, VersionOneSendsResolvedEnglishTexts)
{
    trans::ClientMessage m = sampleMessage();
    // With number -1 there is no message to resolve, so the plain text "Body" is sent. The caption
    // still has a message, and its resolved text takes the place of "Cap".
    m.textMessage = UntranslatedString(-1, L"", 0);
    const auto record = message::createMessage(m, 1);
    // Version 1 ends after the two flags: the messages and the trailing value are not in it. The
    // length is taken from the record itself, so the test checks the contents and not the sum.
    EXPECT_EQ(bytesOf(*record),
              cat({{1}, le32(static_cast<uint32_t>(record->getMessageLen())), {1, 0}, le32(3),
                   wstr("Pellora message from srv"), wstr("Body"), str("MSG-7"), str("svc"), {1, 0}}));
}

TEST(ClientMessageWire, VersionOneBalloonIsCutWithEllipsis)
{
    struct Case {
        size_t captionLength;
        size_t textLength;
        size_t sentCaption;
        size_t sentText;
    };
    // The first case is too long in both texts, the second fits exactly and must stay whole, and
    // the third is well below the limits of 63 and 255.
    for (const Case& c : {Case{70, 300, 63, 255}, Case{63, 255, 63, 255}, Case{10, 20, 10, 20}}) {
        trans::ClientMessage m;
        m.type = 2;
        m.caption = std::wstring(c.captionLength, L'c');
        m.text = std::wstring(c.textLength, L't');
        const auto record = message::createMessage(m, 1);
        CTQPMessage in;
        in.copyCreateMessage(record->getMessageBuffer(), record->getMessageLen());
        const trans::ClientMessage back = message::getFromMessage<trans::ClientMessage>(in, 1);
        EXPECT_EQ(back.caption.size(), c.sentCaption);
        EXPECT_EQ(back.text.size(), c.sentText);
        if (c.captionLength > 63) {
            // The dots count towards the limit: 60 + 3 = 63 for the caption and 252 + 3 = 255 for
            // the text.
            EXPECT_EQ(back.caption, std::wstring(60, L'c') + L"...");
            EXPECT_EQ(back.text, std::wstring(252, L't') + L"...");
        } else {
            EXPECT_EQ(back.caption, m.caption);
        }
    }

    // The same caption that is cut for type 2 goes out in full for type 1.
    trans::ClientMessage box;
    box.type = 1;
    box.caption = std::wstring(70, L'c');
    const auto record = message::createMessage(box, 1);
    CTQPMessage in;
    in.copyCreateMessage(record->getMessageBuffer(), record->getMessageLen());
    EXPECT_EQ(message::getFromMessage<trans::ClientMessage>(in, 1).caption.size(), 70u) << "only balloons are cut";
}

TEST(ClientBillingWire, CaptionLayoutsByVersion)
{
    trans::ClientBillingCaption caption;
    caption.caption = UntranslatedString(97, L"", 0);
    caption.narrowText = "n";
    caption.codeText = UntranslatedString(-2, L"code %1%", 1);
    caption.codeText.setArgument(0, std::wstring(L"X1"));
    caption.resultText = UntranslatedString(-1, L"", 0);

    // Version 1 sends finished texts in the order caption, narrow text, code and result. The
    // result has number -1 and so becomes an empty text.
    EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, caption, 1); }),
              cat({wstr("Pellora Client Billing"), str("n"), wstr("code X1"), {0, 0}}));

    const auto record = message::createMessage(caption, 2);
    CTQPMessage in;
    in.copyCreateMessage(record->getMessageBuffer(), record->getMessageLen());
    trans::ClientBillingCaption back;
    // Called without a version, the reader expects the layout of version 2, in which the messages
    // stay unresolved.
    message::getFromMessage(in, back);
    EXPECT_EQ(back.caption.msgId(), 97);
    EXPECT_EQ(back.caption.text(), L"Pellora Client Billing");
    EXPECT_EQ(back.narrowText, "n");
    EXPECT_EQ(back.codeText.resolve(), L"code X1");
    EXPECT_EQ(back.resultText.msgId(), -1);
}

TEST(ClientBillingWire, SetCodeAndReply)
{
    trans::SetClientBillingCode set{"tok", L"C-1", "T9", L"5"};
    const Bytes expected = cat({str("tok"), wstr("C-1"), str("T9"), wstr("5")});
    EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, set); }), expected);
    // Giving a version makes no difference for this type; its bytes are the same with and without
    // one.
    EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, set, 1); }), expected);
    CTQPMessage setIn = received(expected);
    trans::SetClientBillingCode setBack;
    message::getFromMessage(setIn, setBack);
    EXPECT_EQ(setBack.sessionToken, "tok");
    EXPECT_EQ(setBack.billingCode, L"C-1");
    EXPECT_EQ(setBack.ticketId, "T9");
    EXPECT_EQ(setBack.validTime, L"5");

    trans::SetClientBillingCodeReply reply;
    reply.accepted = true;
    reply.firstMessage = UntranslatedString(100, L"", 2);
    reply.firstMessage.setArgument(0, std::wstring(L"C-1"));
    reply.firstMessage.setArgument(1, std::wstring(L"Proj"));
    reply.secondMessage = UntranslatedString(-2, L"C-1", 0);
    // One byte for the decision is followed by both messages as resolved texts. The two arguments
    // are put into the first text before sending.
    EXPECT_EQ(payloadOf([&](CTQPMessage& r) { message::addToMessage(r, reply, 1); }),
              cat({{1}, wstr("The billing code C-1 (Proj) will be set"), wstr("C-1")}));

    Bytes v2 = payloadOf([&](CTQPMessage& r) { message::addToMessage(r, reply, 2); });
    // The first payload byte is the decision. It is changed from 1 to 2 to show that any non-zero
    // value is read as accepted.
    v2[0] = 2;
    CTQPMessage in = received(v2);
    trans::SetClientBillingCodeReply back;
    message::getFromMessage(in, back);
    EXPECT_TRUE(back.accepted);
    EXPECT_EQ(back.firstMessage.msgId(), 100);
    EXPECT_EQ(back.firstMessage.resolve(), L"The billing code C-1 (Proj) will be set");
    EXPECT_EQ(back.secondMessage.resolve(), L"C-1");
}

TEST(MessageHeadWire, TwoShortsInOrder)
{
    // The version comes before the command, and each takes two bytes. Swapped, a head of version 1
    // and command 11 would read as version 11 of command 1.
    EXPECT_EQ(payloadOf([](CTQPMessage& r) { message::addToMessage(r, trans::MessageHead{1, 11}); }),
              (Bytes{1, 0, 11, 0}));
    CTQPMessage in = received({2, 0, 30, 0});
    trans::MessageHead head;
    message::getFromMessage(in, head);
    EXPECT_EQ(head.version, 2);
    EXPECT_EQ(head.command, 30);
}

TEST(CutText, Cases)
{
    struct Case {
        std::wstring text;
        size_t width;
        std::wstring suffix;
        std::wstring expected;
    };
    // A text that fits stays unchanged. Otherwise the suffix counts towards the width: 7
    // characters cut to 6 keep 3 and add 3 dots. At width 3 just the dots remain, and at width 2,
    // where the suffix has no room, the text is cut without it.
    const std::vector<Case> cases = {
        {L"abcdef", 6, L"...", L"abcdef"},
        {L"abcdef", 10, L"...", L"abcdef"},
        {L"abcdefg", 6, L"...", L"abc..."},
        {L"abcdef", 3, L"...", L"..."},
        {L"abcdef", 2, L"...", L"ab"},
        {L"abcdef", 0, L"...", L""},
        {L"", 0, L"...", L""},
        {L"abcdef", 4, L"", L"abcd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cutText(c.text, c.width, c.suffix), c.expected) << c.width;
}
