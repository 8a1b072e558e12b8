/*
 * Checks string splitting and the conversion between UTF-8 and wide strings against tables of
 * named cases. Each splitting case runs through the narrow and the wide form of splitString. Each
 * UTF-8 case is decoded and validated, and encoded back if it is well formed. The two remaining
 * tests cover wide input that these tables don't reach.
 */
#include "Common/StringUtil.h"
#include "Common/Utf8.h"

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    const char* name;
    std::string text;
    char separator;
    std::list<std::string> pieces;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const SplitCase& c, std::ostream* os)
{
    *os << c.name;
}

class SplitString : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitString, GivesThePiecesBetweenSeparators)
{
    const SplitCase& c = GetParam();
    EXPECT_EQ(splitString(c.text, c.separator), c.pieces);

    // The wide form splits the same way.
    const std::wstring wide(c.text.begin(), c.text.end());
    // Copying char by char into wchar_t is a correct conversion only for ASCII, so the cases in
    // the table have to stay ASCII.
    std::list<std::wstring> widePieces;
    for (const auto& piece : c.pieces)
        widePieces.emplace_back(piece.begin(), piece.end());
    EXPECT_EQ(splitString(wide, static_cast<wchar_t>(c.separator)), widePieces);
}

// A separator closes the piece before it, and the rest counts as a piece only if it isn't empty.
// "a,," closes "a" and "" and has no rest, giving two pieces; empty text gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitString,
    testing::Values(SplitCase{"EmptyPieceInside", "a,,b", ',', {"a", "", "b"}},
                    SplitCase{"TrailingSeparatorOpensNoPiece", "a,b,", ',', {"a", "b"}},
                    SplitCase{"LoneSeparator", ";", ';', {""}},
                    SplitCase{"EmptyText", "", ',', {}},
                    SplitCase{"NoSeparator", "abc", ',', {"abc"}},
                    SplitCase{"LeadingSeparator", ",a", ',', {"", "a"}},
                    SplitCase{"TwoTrailing", "a,,", ',', {"a", ""}},
                    SplitCase{"Version", "10.13", '.', {"10", "13"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(SplitStringWide, SplitsCharactersBeyondLatin1)
{
    EXPECT_EQ(splitString(std::wstring(L"\u00e4\u20ac|\U0001F600||x"), L'|'),
              (std::list<std::wstring>{L"\u00e4\u20ac", L"\U0001F600", L"", L"x"}));
}

// An empty optional marks bytes that must be refused, which differs from the empty wide string
// expected for empty input.
struct Utf8Case {
    const char* name;
    std::string bytes;
    std::optional<std::wstring> wide;
};

void PrintTo(const Utf8Case& c, std::ostream* os)
{
    *os << c.name;
}

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, DecodesOnlyWellFormedText)
{
    const Utf8Case& c = GetParam();
    EXPECT_EQ(Utf8ToWide(c.bytes), c.wide);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.wide.has_value());
    if (c.wide) {
        EXPECT_EQ(WideToUtf8(*c.wide), c.bytes);
    }
}

// The refused cases each break one rule: C0 AF spells "/" in two bytes, ED A0 80 would be the
// surrogate U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    testing::Values(Utf8Case{"Empty", "", L""},
                    Utf8Case{"Ascii", "abc", L"abc"},
                    Utf8Case{"TwoThreeFourBytes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", L"\u00e4\u20ac\U0001F600"},
                    Utf8Case{"LoneContinuation", "\x80", std::nullopt},
                    Utf8Case{"CutShort", "\xe2\x82", std::nullopt},
                    Utf8Case{"Overlong", "\xc0\xaf", std::nullopt},
                    Utf8Case{"Surrogate", "\xed\xa0\x80", std::nullopt},
                    Utf8Case{"AboveUnicode", "\xf4\x90\x80\x80", std::nullopt},
                    Utf8Case{"InvalidByte", "a\xff", std::nullopt}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

TEST(WideToUtf8, RefusesSurrogatesAndValuesBeyondUnicode)
{
    // Both values need a 32-bit wchar_t, as on Linux; 16 bits could not hold 0x110000.
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), std::nullopt);
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), std::nullopt);
}

} // namespace
