/*
 * Checks the UTF-8 helpers where they are easiest to get wrong: at the smallest and largest
 * character of an encoded length, at malformed bytes and at cuts inside a character. One table
 * sends characters through DecodeUtf8 and back through AppendUtf8, so both must agree on the
 * bytes. The other gives Utf8PrefixLength a text and a byte limit and expects the longest prefix
 * that keeps characters whole. Positions, limits and lengths are all counted in bytes.
 */
#include "Common/Utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

struct CharacterCase {
    const char* name;
    std::string bytes;  // one character, then "z"
    // Empty when the bytes are malformed and must be refused.
    std::optional<char32_t> decoded;
};

void PrintTo(const CharacterCase& c, std::ostream* os)
{
    *os << c.name;
}

class Utf8Character : public testing::TestWithParam<CharacterCase> {};

// Decoding reads one character from inside a text and steps past exactly it; a malformed
// one leaves the position where it was. A decoded character encodes to the same bytes.
TEST_P(Utf8Character, DecodesOneStrictCharacterAndEncodesItBack)
{
    const CharacterCase& c = GetParam();
    // The "a" makes decoding start at a position other than 0. The "z" means that a character cut
    // short meets a wrong byte here; running into the end of the text is tested separately.
    const std::string text = "a" + c.bytes + "z";
    std::size_t i = 1;
    EXPECT_EQ(DecodeUtf8(text, i), c.decoded);
    if (!c.decoded) {
        EXPECT_EQ(i, 1u);
        return;
    }
    // For "\xE2\x82\xAC" the position moves from 1 to 4.
    EXPECT_EQ(i, 1 + c.bytes.size());
    std::string encoded;
    AppendUtf8(encoded, *c.decoded);
    EXPECT_EQ(encoded, c.bytes);
}

// The refused cases would give a number if their bits were simply joined: C0 AF is 0x2F, which
// fits one byte, ED A0 80 is the surrogate 0xD800, and F4 90 80 80 is 0x110000, one past the last
// character.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Character,
    testing::Values(CharacterCase{"Ascii", "A", U'A'},
                    CharacterCase{"Delete", "\x7F", 0x7F},
                    CharacterCase{"TwoBytesSmallest", "\xC2\x80", 0x80},
                    CharacterCase{"TwoBytes", "\xC3\xA9", 0xE9},
                    CharacterCase{"ThreeBytesSmallest", "\xE0\xA0\x80", 0x800},
                    CharacterCase{"ThreeBytes", "\xE2\x82\xAC", 0x20AC},
                    CharacterCase{"ThreeBytesLargest", "\xEF\xBF\xBF", 0xFFFF},
                    CharacterCase{"FourBytesSmallest", "\xF0\x90\x80\x80", 0x10000},
                    CharacterCase{"FourBytes", "\xF0\x9F\x98\x80", 0x1F600},
                    CharacterCase{"FourBytesLargest", "\xF4\x8F\xBF\xBF", 0x10FFFF},
                    CharacterCase{"OverlongTwoBytes", "\xC0\xAF", std::nullopt},
                    CharacterCase{"OverlongThreeBytes", "\xE0\x80\xAF", std::nullopt},
                    CharacterCase{"OverlongFourBytes", "\xF0\x80\x80\xAF", std::nullopt},
                    CharacterCase{"Surrogate", "\xED\xA0\x80", std::nullopt},
                    CharacterCase{"AboveUnicode", "\xF4\x90\x80\x80", std::nullopt},
                    CharacterCase{"LoneContinuation", "\x80", std::nullopt},
                    CharacterCase{"ContinuationMissing", "\xE2\x82", std::nullopt},
                    CharacterCase{"LeadOfFiveBytes", "\xF8\x88\x80\x80\x80", std::nullopt},
                    CharacterCase{"ByteFF", "\xFF", std::nullopt}),
    [](const testing::TestParamInfo<CharacterCase>& info) { return std::string(info.param.name); });

TEST(Utf8, DecodingStopsAtTheEndOfTheText)
{
    // Three bytes of a four-byte character: the length has to be checked before the fourth is
    // read.
    const std::string text = "\xF0\x9F\x98";
    std::size_t i = 0;
    EXPECT_EQ(DecodeUtf8(text, i), std::nullopt);
    EXPECT_EQ(i, 0u);
}

TEST(Utf8, ContinuationBytesAreExactly10xxxxxx)
{
    // Covers all 256 values. Where char is signed, those from 0x80 up become negative in the cast,
    // which the range test must allow for.
    for (int byte = 0; byte < 0x100; ++byte)
        EXPECT_EQ(IsUtf8Continuation(static_cast<char>(byte)), byte >= 0x80 && byte <= 0xBF) << byte;
}

struct PrefixCase {
    const char* name;
    std::string text;
    // The most bytes that may be kept; `kept` is the length expected within it.
    std::size_t limit;
    std::size_t kept;
};

void PrintTo(const PrefixCase& c, std::ostream* os)
{
    *os << c.name;
}

class Utf8Prefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8Prefix, NeverEndsInsideACharacter)
{
    const PrefixCase& c = GetParam();
    EXPECT_EQ(Utf8PrefixLength(c.text, c.limit), c.kept);
}

// In "InsideThreeBytes" the limit 3 falls within the character that starts at 1, so only the "a"
// is kept. A cut right after a complete character stays where it is. The last case has more
// continuation bytes in a row than one character can have, so there is no character to protect and
// the cut stays at 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Prefix,
    testing::Values(PrefixCase{"Fits", "abc", 5, 3},
                    PrefixCase{"AsciiCut", "abcdef", 4, 4},
                    PrefixCase{"LimitZero", "abc", 0, 0},
                    PrefixCase{"TwoBytesEndAtLimit", "ab\xC3\xA9z", 4, 4},
                    PrefixCase{"InsideTwoBytes", "ab\xC3\xA9", 3, 2},
                    PrefixCase{"InsideThreeBytes", "a\xE2\x82\xAC", 3, 1},
                    PrefixCase{"InsideFourBytesAfterThree", "a\xF0\x9F\x98\x80", 4, 1},
                    PrefixCase{"InsideFourBytesAfterOne", "a\xF0\x9F\x98\x80", 2, 1},
                    PrefixCase{"FirstCharacterCut", "\xE2\x82\xAC", 2, 0},
                    PrefixCase{"NotUtf8CutAtLimit", "a\x80\x80\x80\x80\x80", 5, 5}),
    [](const testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

} // namespace
