/*
 * Checks the text helpers and the client token byte by byte, comparing results with literal text.
 * Widening gives a character the value of its byte, and narrowing keeps the low byte. What differs
 * is a low byte of zero: toASCII and the narrow stream operator end the text there, while
 * ClientToken keeps it.
 */
#include "common/trans/CTQPCommClass/ClientToken.h"
#include "common/trans/CTQPCommClass/Utils.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

using namespace common::utils;

TEST(CommonUtils, WideningAndNarrowing)
{
    // Bytes above 0x7F must not be sign-extended: E9 becomes U+00E9.
    EXPECT_EQ(toWIDE(std::string("A\xE9\xFF")), std::wstring(L"A\u00E9\u00FF"));
    EXPECT_EQ(toASCII(std::wstring(L"A\u00E9")), std::string("A\xE9"));
    // Characters keep only their low byte; a low byte of 0 ends the text.
    EXPECT_EQ(toASCII(std::wstring(L"A\u0142B")), std::string("ABB"));
    EXPECT_EQ(toASCII(std::wstring(L"A\u0100B")), std::string("A"));
    EXPECT_EQ(toASCII(std::wstring(L"")), std::string());
}

TEST(CommonUtils, PrintStr)
{
    EXPECT_EQ(print_str("%d-%s-%04x", 42, "ab", 0xBEEFu), "42-ab-beef");
    EXPECT_EQ(print_str("%s", ""), "");
    // Long enough to show that the result is not cut to a small fixed buffer.
    const std::string longText(5000, 'x');
    EXPECT_EQ(print_str("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(CommonUtils, CreateUUIDShape)
{
    std::set<std::wstring> seen;
    for (int i = 0; i < 64; ++i) {
        const std::wstring id = createUUID();
        ASSERT_EQ(id.size(), 36u) << i;
        for (size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23)
                EXPECT_EQ(id[p], L'-') << p;
            else
                EXPECT_TRUE((id[p] >= L'0' && id[p] <= L'9') || (id[p] >= L'a' && id[p] <= L'f')) << p;
        }
        // Index 14 opens the third group (8+1+4+1) and 19 the fourth; variant bits 10 leave 8 to b
        // there.
        EXPECT_EQ(id[14], L'4') << "version 4";
        EXPECT_TRUE(id[19] == L'8' || id[19] == L'9' || id[19] == L'a' || id[19] == L'b') << "variant";
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(CommonUtils, ToWupperMapsOnlyBytes)
{
    EXPECT_EQ(toWupper(L"abc-xyz 09"), L"ABC-XYZ 09");
    // Characters past 255 (and values that are no character) pass through unchanged.
    std::wstring odd = L"a\u0101\u4e2d";
    // U+0101 above does have a Unicode capital, U+0100, so its staying put shows that mapping
    // stops at 255.
    odd += static_cast<wchar_t>(-1);
    odd += static_cast<wchar_t>(0x10FFFF);
    std::wstring expected = L"A\u0101\u4e2d";
    expected += static_cast<wchar_t>(-1);
    expected += static_cast<wchar_t>(0x10FFFF);
    EXPECT_EQ(toWupper(odd), expected);
}

TEST(CommonUtils, StreamOperators)
{
    std::wostringstream wide;
    wide << std::string("a\xE9");
    EXPECT_EQ(wide.str(), L"a\u00E9");
    std::ostringstream narrow;
    narrow << std::wstring(L"b\u00E9\u0100c");
    EXPECT_EQ(narrow.str(), "b\xE9");
}

TEST(ClientToken, Conversions)
{
    common::ClientToken token;
    EXPECT_EQ(token.to_string(), "");
    token = std::wstring(L"AB");
    EXPECT_EQ(static_cast<std::string>(token), "AB");
    EXPECT_EQ(token.to_string(), "AB");
    EXPECT_EQ(static_cast<std::wstring>(token), L"AB");

    // Each character is cut to one byte (no stop at a zero low byte).
    token = std::wstring(L"\u00FF\u0141\u0100Z");
    // The explicit size 4 is needed because a plain literal would end at the embedded zero.
    EXPECT_EQ(token.to_string(), std::string("\xFF\x41\0Z", 4));

    token.token() = L"xyz";
    const common::ClientToken& constant = token;
    EXPECT_EQ(constant.token(), L"xyz");
}
