// The printable form of outside texts in log lines.
#include "Common/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, HostileTextsBecomeOneVisibleLine)
{
    const struct {
        std::string input;
        std::string shown;
    } cases[] = {
        {"plain text", "plain text"},
        {"", ""},
        {"Kurt G\xC3\xB6" "del \xE2\x82\xAC", "Kurt G\xC3\xB6" "del \xE2\x82\xAC"},  // UTF-8 stays
        {"job\nMar 1 pellorad: forged", "job\\x0AMar 1 pellorad: forged"},
        {"a\r\tb", "a\\x0D\\x09b"},
        {"\x1B[2Jcleared", "\\x1B[2Jcleared"},
        {"\xFF\xFF\xFF\xFF", "\\xFF\\xFF\\xFF\\xFF"},
        {std::string("\x01\x00\x00\x00", 4), "\\x01\\x00\\x00\\x00"},  // raw bytes of a type field
        {"\xC3", "\\xC3"},                                             // cut character
        {"\xC0\xAF", "\\xC0\\xAF"},                                    // overlong "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                           // surrogate
        {"\xC2\x85", "\\x85"},                                         // C1 next line
        {"\x7F", "\\x7F"},
        {"back\\x41slash", "back\\\\x41slash"},  // an escape cannot be faked
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string shown = PrintableForLog(c.input);
        EXPECT_EQ(shown, c.shown);
        for (const char byte : shown)
            EXPECT_GE(static_cast<unsigned char>(byte), 0x20);
    }
}

TEST(LogText, LongTextsAreCutOnACharacterBoundary)
{
    EXPECT_EQ(PrintableForLog(std::string(300, 'x')), std::string(256, 'x') + "...");
    EXPECT_EQ(PrintableForLog(std::string(256, 'x')), std::string(256, 'x'));
    // A two-byte character that would straddle the limit goes whole.
    EXPECT_EQ(PrintableForLog(std::string(255, 'x') + "\xC3\xB6"), std::string(255, 'x') + "...");
    EXPECT_EQ(PrintableForLog("abcdef", 3), "abc...");
}

TEST(LogText, WideTexts)
{
    EXPECT_EQ(PrintableForLog(std::wstring(L"G\u00f6del\n")), "G\xC3\xB6" "del\\x0A");
    EXPECT_EQ(PrintableForLog(std::wstring{L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}),
              "a\\u{D800}\\u{110000}");
    EXPECT_EQ(PrintableForLog(std::wstring(5, L'w'), 2), "ww...");
}

} // namespace
