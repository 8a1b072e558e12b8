/*
 * Checks conversion between wide text and Latin-1, UTF-8, UTF-16 and UTF-32, including malformed
 * input, byte order and marks. The helpers turn text into plain bytes or code points, so that a
 * comparison shows exactly what was read or written. The input type selects the encoding: unsigned
 * char is UTF-8, char is one byte per character, and the 16-bit and 32-bit units take a byte
 * order. Inputs passed as pointers end at a zero unit. The expected values assume a 32-bit
 * wchar_t, and some of them a little-endian machine.
 */
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using unicode::UTFConverter;

namespace {

// One wide character is one code point here, so the result can be compared with U"" literals and
// may hold surrogates that no literal can.
std::u32string codePoints(const std::wstring& text)
{
    std::u32string out;
    for (wchar_t c : text)
        out.push_back(static_cast<char32_t>(c));
    return out;
}

// The converter takes a pointer without a length, so a zero byte is added to end the text.
std::u32string decodeUtf8(const std::vector<uint8_t>& bytes)
{
    std::vector<unsigned char> terminated(bytes.begin(), bytes.end());
    terminated.push_back(0);
    return codePoints(UTFConverter(terminated.data()).getWString());
}

std::vector<uint8_t> encodeUtf8(const std::u32string& text, bool mark = false)
{
    std::wstring wide(text.begin(), text.end());
    UTFConverter converter(wide);
    auto bytes = converter.getUTF8String(mark);
    // The count includes the mark if one is asked for, but not the terminator. Finding zero at
    // that index ties the count to what was really written.
    const size_t n = converter.numberOfUTF8Bytes(mark);
    EXPECT_EQ(bytes[n], 0) << "terminator";
    return std::vector<uint8_t>(bytes.get(), bytes.get() + n);
}

// Raw bytes of a UTF-16 getter result (units as they lie in memory).
std::vector<uint8_t> utf16Bytes(const UTFConverter& converter, bool mark, unicode::UTFEndian order)
{
    auto units = converter.getUTF16String(mark, order);
    // The count is in bytes and the buffer in 16-bit units, hence the division by two.
    const size_t n = converter.numberOfUTF16Bytes(mark);
    EXPECT_EQ(units[n / 2], 0) << "terminator";
    std::vector<uint8_t> bytes(n);
    std::memcpy(bytes.data(), units.get(), n);
    return bytes;
}

// Units built from raw bytes, plus a zero terminator.
std::vector<uint16_t> unitsFromBytes(const std::vector<uint8_t>& bytes)
{
    // Half the byte count, plus one unit that stays zero as the terminator. Callers pass an even
    // number of bytes.
    std::vector<uint16_t> units(bytes.size() / 2 + 1, 0);
    std::memcpy(units.data(), bytes.data(), bytes.size());
    return units;
}

// The name is printed when a case fails.
struct Utf8Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::u32string expected;
};

} // namespace

TEST(UTFConverter, DecodesUtf8CaseTable)
{
    // In the plain cases the payload bits are joined: C3 A9 gives (3 << 6) | 0x29 = 0xE9. C0 AF
    // would give 0x2F in two bytes although one is enough, so it becomes U+FFFD. F4 90 80 80 works
    // out to 0x110000, one past the last code point. A rejected sequence is consumed whole and
    // leaves a single U+FFFD, so the 2F after C2 does not come back as a slash.
    const std::vector<Utf8Case> cases = {
        {"two-byte", {0x41, 0xC3, 0xA9}, U"A\u00E9"},
        {"leading mark skipped", {0xEF, 0xBB, 0xBF, 0x41, 0xC3, 0xA9}, U"A\u00E9"},
        {"incomplete at end dropped", {0x41, 0xE2, 0x82}, U"A"},
        {"incomplete before more text", {0x41, 0xC3}, U"A"},
        {"byte FF gives U+FFFD and goes on", {0x41, 0xFF, 0x42}, U"A\uFFFDB"},
        {"F8 gives U+FFFD", {0xF8, 0x41}, U"\uFFFDA"},
        {"stray continuation kept", {0x80}, U"\u0080"},
        {"three-byte", {0xE2, 0x82, 0xAC}, U"\u20AC"},
        {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, U"\U0001F600"},
        {"smallest three-byte", {0xE0, 0xA0, 0x80}, U"\u0800"},
        {"smallest four-byte", {0xF0, 0x90, 0x80, 0x80}, U"\U00010000"},
        {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, U"\uFFFD"},
        {"surrogate as computed", {0xED, 0xA0, 0x80}, std::u32string(1, char32_t(0xD800))},
        // Overlong forms cannot smuggle "/", "." or NUL.
        {"overlong slash C0 AF", {0xC0, 0xAF, 0x41}, U"\uFFFDA"},
        {"overlong C1 BF", {0xC1, 0xBF}, U"\uFFFD"},
        {"overlong NUL C0 80", {0xC0, 0x80, 0x41}, U"\uFFFDA"},
        {"overlong dot E0 80 AE", {0xE0, 0x80, 0xAE}, U"\uFFFD"},
        {"overlong E0 9F BF", {0xE0, 0x9F, 0xBF}, U"\uFFFD"},
        {"overlong slash F0 80 80 AF", {0xF0, 0x80, 0x80, 0xAF}, U"\uFFFD"},
        {"overlong F0 8F BF BF", {0xF0, 0x8F, 0xBF, 0xBF}, U"\uFFFD"},
        {"bad continuation computing a slash", {0xC2, 0x2F}, U"\uFFFD"},
        {"bad continuation computing a dot", {0xE1, 0x40, 0xAE}, U"\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeUtf8(c.bytes), c.expected) << c.name;
}

TEST(UTFConverter, EncodesUtf8)
{
    // One sequence of each length from one to four bytes, and the mark EF BB BF only on request.
    EXPECT_EQ(encodeUtf8(U"A\u00E9"), (std::vector<uint8_t>{0x41, 0xC3, 0xA9}));
    EXPECT_EQ(encodeUtf8(U"A", true), (std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 0x41}));
    EXPECT_EQ(encodeUtf8(U"\U0001F600"), (std::vector<uint8_t>{0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(encodeUtf8(U"\u20AC"), (std::vector<uint8_t>{0xE2, 0x82, 0xAC}));
    // Surrogates and values beyond Unicode become U+FFFD.
    for (char32_t bad : {char32_t(0xD800), char32_t(0xDBFF), char32_t(0xDC00), char32_t(0xDFFF), char32_t(0x110000)})
        EXPECT_EQ(encodeUtf8(std::u32string(1, bad)), (std::vector<uint8_t>{0xEF, 0xBF, 0xBD})) << std::hex << static_cast<uint32_t>(bad);
}

TEST(UTFConverter, EncodesUtf16WithPairsAndReplacements)
{
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
    // give DE00.
    const UTFConverter emoji(std::wstring(1, wchar_t(0x1F600)));
    EXPECT_EQ(utf16Bytes(emoji, false, unicode::LittleEndian), (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(utf16Bytes(emoji, false, unicode::BigEndian), (std::vector<uint8_t>{0xD8, 0x3D, 0xDE, 0x00}));
    // A high surrogate value becomes U+FFFD, and so does a value past U+10FFFF below.
    EXPECT_EQ(utf16Bytes(UTFConverter(std::wstring(1, wchar_t(0xD800))), false, unicode::LittleEndian),
              (std::vector<uint8_t>{0xFD, 0xFF}));
    EXPECT_EQ(utf16Bytes(UTFConverter(std::wstring(1, wchar_t(0x110000))), false, unicode::LittleEndian),
              (std::vector<uint8_t>{0xFD, 0xFF}));
    // A low-surrogate value is written as it is.
    EXPECT_EQ(utf16Bytes(UTFConverter(std::wstring(1, wchar_t(0xDC00))), false, unicode::LittleEndian),
              (std::vector<uint8_t>{0x00, 0xDC}));
}

TEST(UTFConverter, WritesReversedByteOrderMarks)
{
    // Unicode puts FE FF in front of big-endian text, so the marks expected here are the opposite.
    // The reading tests below rely on the same order, so writer and reader can only be changed
    // together.
    const UTFConverter a(L"A");
    // Big-endian output starts with FF FE, little-endian with FE FF.
    EXPECT_EQ(utf16Bytes(a, true, unicode::BigEndian), (std::vector<uint8_t>{0xFF, 0xFE, 0x00, 0x41}));
    // The default order writes the same bytes as big-endian.
    EXPECT_EQ(utf16Bytes(a, true, unicode::DefaultEndian), (std::vector<uint8_t>{0xFF, 0xFE, 0x00, 0x41}));
    EXPECT_EQ(utf16Bytes(a, true, unicode::LittleEndian), (std::vector<uint8_t>{0xFE, 0xFF, 0x41, 0x00}));

    auto utf32 = a.getUTF32String(true, unicode::BigEndian);
    // Three units of four bytes: the mark, the letter and the terminator.
    std::vector<uint8_t> bytes(12);
    std::memcpy(bytes.data(), utf32.get(), 12);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0xFE, 0, 0, 0, 0, 0, 0x41, 0, 0, 0, 0}));
    auto little32 = a.getUTF32String(true, unicode::LittleEndian);
    std::memcpy(bytes.data(), little32.get(), 12);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0xFE, 0xFF, 0x41, 0, 0, 0, 0, 0, 0, 0}));
    // Host order writes no UTF-32 mark.
    auto host32 = a.getUTF32String(true, unicode::HostEndian);
    // The letter comes first although a mark was asked for.
    EXPECT_EQ(host32[0], 0x41u);
    EXPECT_EQ(host32[1], 0u);
}

TEST(UTFConverter, ReadsMarkedTextsWhateverOrderIsGiven)
{
    // The mark decides and the order passed in is ignored, so each text must read as "A" under all
    // four orders.
    const std::vector<std::vector<uint8_t>> marked = {
        {0xFF, 0xFE, 0x00, 0x41, 0x00, 0x00}, // written as big-endian
        {0xFE, 0xFF, 0x41, 0x00, 0x00, 0x00}, // written as little-endian
    };
    for (const auto& bytes : marked) {
        const auto units = unitsFromBytes(bytes);
        for (auto order : {unicode::DefaultEndian, unicode::HostEndian, unicode::BigEndian, unicode::LittleEndian})
            EXPECT_EQ(UTFConverter(units.data(), order).getWString(), L"A") << int(bytes[0]) << " " << order;
    }
    const UTFConverter a(L"A");
    // Host order is left out because it writes no mark, and the reader would then depend on the
    // order it is given.
    for (auto order : {unicode::DefaultEndian, unicode::BigEndian, unicode::LittleEndian}) {
        auto utf32 = a.getUTF32String(true, order);
        for (auto readOrder : {unicode::DefaultEndian, unicode::HostEndian, unicode::BigEndian, unicode::LittleEndian})
            EXPECT_EQ(UTFConverter(utf32.get(), readOrder).getWString(), L"A");
    }
}

TEST(UTFConverter, ReadsUnmarkedUnitsInTheGivenOrder)
{
    // Without a mark the order passed in decides, and the default order reads as big-endian.
    const auto big = unitsFromBytes({0x00, 0x41, 0x00, 0xE9});
    EXPECT_EQ(UTFConverter(big.data(), unicode::DefaultEndian).getWString(), L"A\u00E9");
    EXPECT_EQ(UTFConverter(big.data(), unicode::BigEndian).getWString(), L"A\u00E9");
    const auto little = unitsFromBytes({0x41, 0x00, 0xE9, 0x00});
    EXPECT_EQ(UTFConverter(little.data(), unicode::LittleEndian).getWString(), L"A\u00E9");
    // Host order reads the little-endian bytes, so this line holds on a little-endian machine
    // only.
    EXPECT_EQ(UTFConverter(little.data(), unicode::HostEndian).getWString(), L"A\u00E9");
}

TEST(UTFConverter, DecodesUtf16SurrogateEdgeCases)
{
    struct Case {
        std::vector<uint16_t> units;
        std::u32string expected;
    };
    // What happens to a lone surrogate depends on its kind and place: a low one is dropped, and a
    // high one is kept before another character but dropped before the end.
    const std::vector<Case> cases = {
        {{0xD83D, 0xDE00, 0}, U"\U0001F600"},
        {{0x41, 0xDC00, 0x42, 0}, U"AB"},                                    // lone low dropped
        {{0xD800, 0x41, 0}, std::u32string{char32_t(0xD800), U'A'}},         // high kept
        {{0x41, 0xD800, 0}, U"A"},                                           // high before end
        {{0x41, 0, 0x42, 0}, U"A"},                                          // zero unit ends
    };
    for (const auto& c : cases)
        EXPECT_EQ(codePoints(UTFConverter(c.units.data(), unicode::HostEndian).getWString()), c.expected);
}

TEST(UTFConverter, WideTextLedByFeffIsTakenAsBigEndian)
{
    // On a little-endian machine 0xFEFF lies in memory as FF FE 00 00, the mark written for
    // big-endian UTF-32 above. The units after it are swapped, so 0x41000000 becomes 0x41, and the
    // mark itself is removed.
    const std::wstring text = {wchar_t(0xFEFF), wchar_t(0x41000000), wchar_t(0xE9000000)};
    EXPECT_EQ(UTFConverter(text).getWString(), L"A\u00E9");
    EXPECT_EQ(UTFConverter(L"plain").getWString(), L"plain");
}

TEST(UTFConverter, NarrowingAndWidening)
{
    // Narrowing keeps the low byte. For U+0100 that is 0, which ends the string before the B.
    EXPECT_EQ(W2A(L"\u0100B"), "");
    EXPECT_EQ(W2A(L"\u00E9"), "\xE9");
    // The low byte of U+012F is 2F, so a harmless-looking letter turns into a slash. Text must be
    // checked after narrowing, not before.
    EXPECT_EQ(W2A(L"a\u012Fb"), "a/b");
    EXPECT_EQ(A2W("\xE9"), L"\u00E9");
    EXPECT_EQ(stringToWstring("x\xE9"), L"x\u00E9");
    // As UTF-8, E9 opens a three-byte sequence that is cut off here, so nothing is left. A2W above
    // takes the same byte as a character.
    EXPECT_EQ(UTF82W("\xE9"), L"");
    EXPECT_EQ(UTF82W("\xC3\xA9\xF0\x9F\x98\x80"), L"\u00E9\U0001F600");
    EXPECT_EQ(W2UTF8(L"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    const std::wstring surrogate(1, wchar_t(0xDC00));
    EXPECT_EQ(W2UTF8(surrogate.c_str()), "\xEF\xBF\xBD");
    // Null pointers are accepted and give empty text.
    EXPECT_EQ(W2A(nullptr), "");
    EXPECT_EQ(UTF82W(nullptr), L"");

    const UTFConverter latin(std::string("\xE9t\xE9"));
    EXPECT_EQ(latin.getWString(), L"\u00E9t\u00E9");
    EXPECT_EQ(UTFConverter(L"\u0100B").getString(), "");
    EXPECT_STREQ(UTFConverter(L"ab\u00E9").getCString().get(), "ab\xE9");
    EXPECT_STREQ(UTFConverter(L"ab").getWCString().get(), L"ab");
}

TEST(UTFConverter, HelpersCountAsTheEncodersWrite)
{
    // Counts what decoding would keep: the pair is one character and 0x41 another, while the lone
    // low surrogate and the high one before the end do not count.
    const std::vector<uint16_t> units = {0xD83D, 0xDE00, 0xDC00, 0x41, 0xD800, 0};
    EXPECT_EQ(UTFConverter::lengthOf(units.data()), 2u);
    const unsigned char marked[] = {0xEF, 0xBB, 0xBF, 'a', 'b', 0};
    EXPECT_EQ(UTFConverter::lengthOf(marked), 2u);
    // A leading mark is not counted in UTF-32 either, as in the UTF-8 text above.
    const uint32_t utf32[] = {0x0000FEFF, 1, 2, 0};
    EXPECT_EQ(UTFConverter::lengthOf(utf32), 2u);
    EXPECT_EQ(UTFConverter::lengthOf(L"abc"), 3u);

    EXPECT_EQ(UTFConverter::lengthOfSequence(0x7F), 1);
    // A continuation byte counts as a sequence of one, in line with the stray 0x80 that the
    // decoder keeps. F8 and above start no sequence and give 0.
    EXPECT_EQ(UTFConverter::lengthOfSequence(0xBF), 1);
    EXPECT_EQ(UTFConverter::lengthOfSequence(0xC0), 2);
    EXPECT_EQ(UTFConverter::lengthOfSequence(0xE0), 3);
    EXPECT_EQ(UTFConverter::lengthOfSequence(0xF7), 4);
    EXPECT_EQ(UTFConverter::lengthOfSequence(0xF8), 0);
    const unsigned char complete[] = {0xE2, 0x82, 0xAC, 0};
    // The terminator stands where the third byte should be.
    const unsigned char cut[] = {0xE2, 0x82, 0};
    EXPECT_TRUE(UTFConverter::isLegalUTF8Sequence(complete));
    EXPECT_FALSE(UTFConverter::isLegalUTF8Sequence(cut));

    // Empty text, characters of one to four UTF-8 bytes, and two values that the encoders replace.
    // The second text makes 10 bytes in UTF-8, 10 in UTF-16 and 16 in UTF-32, or 13, 12 and 20
    // with a mark.
    for (const std::wstring& text : {std::wstring(L""), std::wstring(L"A\u00E9\u20AC\U0001F600"),
                                     std::wstring(1, wchar_t(0xD800)), std::wstring(1, wchar_t(0x110000))}) {
        const UTFConverter converter(text);
        for (bool mark : {false, true}) {
            EXPECT_EQ(converter.numberOfUTF8Bytes(mark),
                      std::strlen(reinterpret_cast<const char*>(converter.getUTF8String(mark).get())));
            auto utf16 = converter.getUTF16String(mark, unicode::LittleEndian);
            size_t units16 = 0;
            // The count is found by walking to the terminator, independently of the method under
            // test.
            while (utf16[units16] != 0)
                ++units16;
            EXPECT_EQ(converter.numberOfUTF16Bytes(mark), units16 * 2);
            EXPECT_EQ(converter.numberOfUTF32Bytes(mark), (text.size() + (mark ? 1 : 0)) * 4);
        }
    }
    EXPECT_EQ(UTFConverter::swapUTF16Endian(0x1234), 0x3412);
    EXPECT_EQ(UTFConverter::swapUTF32Endian(0x12345678u), 0x78563412u);
}

TEST(UTFConverter, EmptyAndNullInputs)
{
    UTFConverter empty;
    EXPECT_EQ(empty.getWString(), L"");
    EXPECT_EQ(empty.getUTF16String(false, unicode::LittleEndian)[0], 0);
    // The casts pick the overload, since a bare nullptr would fit several. The object is empty
    // from the start and must still be empty after the three calls.
    empty.setString(static_cast<const unsigned char*>(nullptr));
    empty.setString(static_cast<const uint16_t*>(nullptr), unicode::BigEndian);
    empty.setString(static_cast<const char*>(nullptr));
    EXPECT_EQ(empty.getString(), "");
    UTFConverter replaced(L"old");
    // New text replaces the old and is not appended to it.
    replaced.setString("new");
    EXPECT_EQ(replaced.getWString(), L"new");
}
