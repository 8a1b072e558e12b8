/*
 * Checks how text is copied into fixed-size packet fields and read back, and how a model list is
 * built up in one string of limited length. The parameterised suite writes a field with
 * CopyPacketText and reads the same bytes with PacketTextValue, so writer and reader are held to
 * one another. The plain tests cover fields without a terminator, the wide-character pair, and the
 * size at which AppendModelListRecord refuses a record.
 */
#include "Common/PacketText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace {

// The width must not exceed the 16 bytes of the test's field, because the checks index the field
// up to it.
struct CutCase {
    const char* name;
    std::string value;
    std::size_t width;
    std::string kept;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class PacketTextCut : public testing::TestWithParam<CutCase> {};

TEST_P(PacketTextCut, KeepsWholeCharactersWithinWidthMinusOne)
{
    const CutCase& c = GetParam();
    char field[16];
    std::memset(field, 'X', sizeof field);  // stale bytes must not survive

    EXPECT_EQ(CopyPacketText(field, c.width, c.value), c.kept.size());

    EXPECT_EQ(std::string(field, c.kept.size()), c.kept);
    // The whole remainder must be zeroed, not just terminated: with "abcdef" kept in width 8,
    // bytes 6 and 7 are both checked.
    for (std::size_t i = c.kept.size(); i < c.width; ++i)
        EXPECT_EQ(field[i], '\0') << "byte " << i;
    for (std::size_t i = c.width; i < sizeof field; ++i)
        EXPECT_EQ(field[i], 'X') << "wrote past the field at " << i;
    EXPECT_EQ(PacketTextValue(field, c.width), c.kept);
}

// Width 8 leaves room for 7 bytes of text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketTextCut,
    testing::Values(
        CutCase{"Empty", "", 8, ""},
        CutCase{"ExactFit", "abcdefg", 8, "abcdefg"},
        CutCase{"OneOver", "abcdefgh", 8, "abcdefg"},
        CutCase{"TwoByteFitsExactly", "abcde\xC3\xA9", 8, "abcde\xC3\xA9"},
        CutCase{"TwoByteAcrossCut", "abcdef\xC3\xA9", 8, "abcdef"},
        CutCase{"ThreeByteAcrossCut", "abcde\xE2\x82\xAC", 8, "abcde"},
        CutCase{"FourByteEndsAtCut", "abc\xF0\x9F\x98\x80x", 8, "abc\xF0\x9F\x98\x80"},
        CutCase{"FourByteAcrossCut", "abcd\xF0\x9F\x98\x80", 8, "abcd"},
        CutCase{"NotUtf8CutAtLimit", "abcd\x80\x80\x80\x80\x80", 8, "abcd\x80\x80\x80"},
        CutCase{"WidthOne", "a", 1, ""},
        CutCase{"WidthTwoBeforeMultiByte", "\xC3\xA9", 2, ""}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(PacketText, ReaderStopsAtFieldEndWhenPeerLeftNoNul)
{
    const char field[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(PacketTextValue(field), "abcd");
    const char shorter[4] = {'a', '\0', 'c', 'd'};
    EXPECT_EQ(PacketTextValue(shorter), "a");
}

TEST(PacketText, WideTextCutsToCountMinusOneCharacters)
{
    wchar_t field[4];
    wmemset(field, L'X', 4);
    EXPECT_EQ(CopyPacketWideText(field, L"ab"), 2u);
    EXPECT_EQ(std::wstring(field, 4), std::wstring(L"ab\0\0", 4));

    EXPECT_EQ(CopyPacketWideText(field, L"abc"), 3u);
    EXPECT_EQ(PacketWideTextValue(field), L"abc");

    // The emoji counts as one character only where wchar_t has 32 bits, as on Linux; as a
    // surrogate pair it would take two of the three places.
    EXPECT_EQ(CopyPacketWideText(field, L"\U0001F600bcd"), 3u);
    EXPECT_EQ(PacketWideTextValue(field), L"\U0001F600bc");
    EXPECT_EQ(field[3], L'\0');

    EXPECT_EQ(CopyPacketWideText(field, L""), 0u);
    EXPECT_EQ(std::wstring(field, 4), std::wstring(4, L'\0'));

    const wchar_t full[3] = {L'x', L'y', L'z'};
    EXPECT_EQ(PacketWideTextValue(full), L"xyz");
}

TEST(PacketText, ModelListSeparatesFieldsAndRecords)
{
    std::string list;
    ASSERT_TRUE(AppendModelListRecord(list, "Acme", "Laser 1", "1.0"));
    ASSERT_TRUE(AppendModelListRecord(list, "Acme", "Jet", ""));
    // The literal is split because a hex escape swallows following hex digits: "\x1E1" would be
    // one escape. An empty last field still has its separator in front, so the list ends in 0x1E.
    EXPECT_EQ(list, "Acme\x1ELaser 1\x1E" "1.0\x1F" "Acme\x1EJet\x1E");
}

TEST(PacketText, ModelListLeavesOutRecordsThatDoNotFitAndTriesTheNext)
{
    std::string list;
    // "M" 0x1E model 0x1E "" with a model that makes the record exactly 63,990 bytes.
    ASSERT_TRUE(AppendModelListRecord(list, "M", std::string(63987, 'm'), ""));
    ASSERT_EQ(list.size(), 63990u);

    const std::string before = list;
    // 0x1F + 3 + 2 separators + 4 = 10 bytes: 64,000 in all, one too many.
    EXPECT_FALSE(AppendModelListRecord(list, "abc", "defg", ""));
    EXPECT_EQ(list, before);

    // 9 bytes: exactly 63,999.
    EXPECT_TRUE(AppendModelListRecord(list, "abc", "def", ""));
    EXPECT_EQ(list.size(), kModelListMax);
}

TEST(PacketText, ModelListRefusesASingleRecordLargerThanTheField)
{
    std::string list;
    // 64,000 bytes and two separators make 64,002, over the 63,999 limit even for an empty list.
    EXPECT_FALSE(AppendModelListRecord(list, std::string(64000, 'm'), "", ""));
    EXPECT_TRUE(list.empty());
}

}  // namespace
