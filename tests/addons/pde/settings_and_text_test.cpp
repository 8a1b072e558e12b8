// The host's print-settings store and the number and text helpers the panels share.
#include "driver-addons/pdehost/PrintSettingsStore.h"
#include "driver-addons/pdehost/sdk/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using pdehost::PrintSettingsStore;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Checks two things the panels rely on: a key/value store that refuses malformed entries, and text
// helpers that turn loose user text into bounded integers or rewrite strings. Store cases begin
// from a known entry, so a refusal shows both in the return value and in the entry being left as
// it was. The number cases centre on the 32-bit and 64-bit limits, where the helpers either clamp
// or refuse.
TEST(PrintSettingsStore, TakesOnlyOptionNamesAndPrintableValues)
{
    // The binary value needs its explicit length 3, since a plain literal would end at the NUL and
    // pass as "a". Byte 0x7f is refused, yet the UTF-8 bytes of an accented letter, all above
    // 0x7f, are taken.
    struct Case {
        std::string key, value;
        bool taken;
    } cases[] = {
        {"OMBNSize", "Large", true},
        {"media", "iso_a4_210x297mm", true},
        {"job-sheets", "none,none", true},
        {"OMBrightness", "-12", true},
        {"OMTitle", "two words", true},
        {"", "x", false},
        {"-leading", "x", false},
        {"OM Size", "x", false},
        {"OM=Size", "x", false},
        {"OMSize\n", "x", false},
        {std::string(256, 'k'), "x", false},
        {"OMBNSize", "Large\nPAGE: 1 1", false},
        {"OMBNSize", "Large\r", false},
        {"OMBNSize", std::string("a\0b", 3), false},
        {"OMBNSize", "del\x7f", false},
        {"OMBNSize", "caf\xc3\xa9", true},
    };
    for (const auto& c : cases) {
        PrintSettingsStore store(Entries{{"OMBNSize", "Medium"}});
        EXPECT_EQ(store.setValue(c.key, c.value, false), c.taken) << c.key << "=" << c.value;
        if (c.taken)
            EXPECT_EQ(store.value(c.key), c.value);
        else
            EXPECT_EQ(store.value("OMBNSize"), "Medium") << "a refused value changes nothing";
    }
}

TEST(PrintSettingsStore, KeepsTheOrderFirstSetAndLeavesOutBadEntries)
{
    // The second "b" replaces the value but keeps the first position, giving b=4 before a=3. The
    // bad key is dropped without stopping the entries after it.
    PrintSettingsStore store(Entries{{"b", "1"}, {"bad key", "2"}, {"a", "3"}, {"b", "4"}});
    EXPECT_EQ(store.entries(), (Entries{{"b", "4"}, {"a", "3"}}));
    EXPECT_FALSE(store.value("bad key"));
}

TEST(PanelText, NumbersSaturate)
{
    constexpr int64_t max64 = std::numeric_limits<int64_t>::max();
    constexpr int64_t min64 = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(pdekit::SaturatingDigits(""), 0);
    EXPECT_EQ(pdekit::SaturatingDigits("0123"), 123);
    EXPECT_EQ(pdekit::SaturatingDigits("9223372036854775807"), max64);
    // One past the largest value clamps instead of wrapping to a negative number.
    EXPECT_EQ(pdekit::SaturatingDigits("9223372036854775808"), max64);
    EXPECT_EQ(pdekit::SaturatingDigits("12345678901234567890"), max64);
    struct Case {
        const char* text;
        int64_t value;
        int32_t value32;
    } cases[] = {
        {"42", 42, 42},
        {"  -17abc", -17, -17},
        {"+8", 8, 8},
        {"abc", 0, 0},
        {"-", 0, 0},
        {"12a3", 12, 12},
        {"2147483648", 2147483648LL, 2147483647},
        {"-2147483649", -2147483649LL, -2147483647 - 1},
        {"99999999999999999999", max64, 2147483647},
        {"-99999999999999999999", min64, -2147483647 - 1},
    };
    // Reading skips leading spaces, takes one sign and stops at the first other character, so "
    // -17abc" gives -17 and "12a3" gives 12. 2147483648 survives in 64 bits but clamps to
    // 2147483647 in 32.
    for (const auto& c : cases) {
        EXPECT_EQ(pdekit::LeadingInteger(c.text), c.value) << c.text;
        EXPECT_EQ(pdekit::LeadingInt32(c.text), c.value32) << c.text;
    }
    int32_t out = 0;
    EXPECT_TRUE(pdekit::ParseInt32("-50", &out));
    EXPECT_EQ(out, -50);
    // ParseInt32 is strict where LeadingInt32 is lenient: the whole text must be a number, and one
    // that is too large is refused, not clamped.
    for (const char* bad : {"", "-", "5x", "x5", " 5", "2147483648", "1:2"})
        EXPECT_FALSE(pdekit::ParseInt32(bad, &out)) << bad;
}

TEST(PanelText, ReplacingTokens)
{
    EXPECT_EQ(pdekit::ReplaceAll("(%MIN% to %MAX%)", "%MIN%", "0"), "(0 to %MAX%)");
    // Inserted text is not searched again; otherwise replacing "a" with "aa" would never end.
    EXPECT_EQ(pdekit::ReplaceAll("a-a-a", "a", "aa"), "aa-aa-aa");
    EXPECT_EQ(pdekit::ReplaceAll("unchanged", "", "x"), "unchanged"); // an empty token replaces nothing
    EXPECT_EQ(pdekit::DigitsOnly("1é2-3 4"), "1234");
    EXPECT_EQ(pdekit::ListDescription(std::vector<std::string>{"k1", "k2"}), "(k1, k2)");
    EXPECT_EQ(pdekit::ListDescription(std::vector<std::string>{}), "()");
}
