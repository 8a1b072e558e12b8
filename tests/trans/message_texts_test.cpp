/*
 * Checks the message text lookup at three depths: chosen ids with their exact text, ids beyond the
 * table, and the table as a whole. The tests read through one helper that turns the returned
 * pointer into a string and reports a null. The whole-table test walks the ids from 0 to the last
 * one twice, first for plain totals and then for a hash that also covers order and content.
 */
#include "common/trans/CTQPCommClass/MessageTexts.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

std::wstring msg(unsigned id)
{
    const wchar_t* text = i18n::getMsg(id);
    EXPECT_NE(text, nullptr) << id;
    return text ? text : L"<null>";
}

// FNV-1a (64 bit) over "<id>:<text>\n" for every id, each character as 4 bytes,
// little-endian. The reference value was computed from the server's text table.
uint64_t tableChecksum()
{
    uint64_t h = 0xcbf29ce484222325ULL;
    auto feed = [&h](char32_t c) {
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (c >> shift) & 0xFF;
            h *= 0x100000001b3ULL;
        }
    };
    // The id is hashed along with its text, so two swapped texts change the result although the
    // totals stay equal. Id 3 feeds '3', ':', '%', '1', '%' and a newline, and '3' goes in as the
    // bytes 33 00 00 00.
    for (unsigned id = 0; id <= i18n::kLastMsgId; ++id) {
        for (char c : std::to_string(id))
            feed(static_cast<char32_t>(c));
        feed(U':');
        for (wchar_t c : msg(id))
            feed(static_cast<char32_t>(c));
        feed(U'\n');
    }
    return h;
}

} // namespace

TEST(MessageTexts, SpotChecks)
{
    struct Case {
        unsigned id;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L""},
        {1, L""},
        {2, L""},
        {29, L""},
        {79, L""},
        {80, L""},
        {81, L""},
        {82, L""},
        {3, L"%1%"},
        {4, L"Could not print %1%."},
        {18, L"%1%@%2% successfully authenticated "},
        {33, L"Insufficient balance for user %1%\\%2%, please contact support."},
        {53, L"Your print job %1% was deleted. Printer with id %2% is no longer available.\n%3%"},
        {60, L"An unexpected error occured. Please contact support."},
        {62, L"PayEx account not found for user%1%\\%2%, please register yourself at website %3%"},
        {66, L"Insufficent balance to print job %1% for user %2% \nPlease refill your PayEx account %3%\n"},
        {83, L"Allowed"},
        {121, L"Installing %1%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(msg(c.id), c.text) << "id " << c.id;
}

TEST(MessageTexts, IdsPastTheTableAreEmpty)
{
    EXPECT_EQ(msg(122), L"");
    EXPECT_EQ(msg(1000), L"");
    EXPECT_EQ(msg(UINT_MAX), L"");
}

TEST(MessageTexts, WholeTableMatchesTheServerTable)
{
    unsigned nonEmpty = 0;
    size_t characters = 0;
    for (unsigned id = 0; id <= i18n::kLastMsgId; ++id) {
        const std::wstring text = msg(id);
        nonEmpty += text.empty() ? 0 : 1;
        characters += text.size();
    }
    EXPECT_EQ(nonEmpty, 112u);
    EXPECT_EQ(characters, 4023u);
    EXPECT_EQ(tableChecksum(), 0xcd5e4c1f7e8303eaULL);
}
