/*
 * Tests the reader for strings tables, which takes quoted text entries as well as XML and binary
 * property lists and returns a map from key to text, or nothing at all. Most cases hand bytes
 * straight to parseStringsTable, with a helper that produces UTF-16 input in either byte order.
 * The last test goes through real files in a temporary folder and checks the reason reported for
 * each failure.
 */
#include "Common/StringsFile.h"

#include "Common/PropertyList.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using i18n::parseStringsTable;
using i18n::StringsTable;

namespace {

// Encodes text as UTF-16 behind a byte order mark. This lets the tests keep their input readable
// and still cover both byte orders.
std::string utf16(const std::wstring& text, bool bigEndian)
{
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    const auto unit = [&](uint32_t u) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    };
    for (wchar_t wc : text) {
        const auto c = static_cast<uint32_t>(wc);
        // Characters above U+FFFF become two surrogates. For U+1F600 the offset is 0xF600: its
        // upper bits give 0xD800 + 0x3D = 0xD83D, its lower ten give 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// The line comment holds something that looks like an entry. A parser that failed to skip it would
// add a key "x", which the expected table lacks.
const char* const kSample = "/* Printing */\n"
                            "\"238\" = \"Konnte %1% nicht drucken.\"; // trailing comment\n"
                            "// a line comment \"x\" = \"y\";\n"
                            "\"249\"=\"Drucker %1% meldet: %2%\";\n";

const StringsTable kSampleTable = {
    {L"238", L"Konnte %1% nicht drucken."},
    {L"249", L"Drucker %1% meldet: %2%"},
};

} // namespace

TEST(StringsFile, TextFormCases)
{
    struct Case {
        const char* name;
        std::string bytes;
        StringsTable expected;
    };
    // In the escapes case \U takes hexadecimal digits, \101 is octal for "A", a surrogate pair
    // joins into one character, and an unknown escape such as \q yields its letter. \U41z stops at
    // the first character that is no hexadecimal digit, giving "A" and then "z". A lone surrogate
    // escape becomes U+FFFD without failing the file. A key without a value stands for itself.
    const std::vector<Case> cases = {
        {"utf8", kSample, kSampleTable},
        {"utf8 with mark", std::string("\xEF\xBB\xBF") + kSample, kSampleTable},
        {"escapes",
         "\"k\" = \"a\\nb\\\"c\\\\d\\U0041\\u00e9\\UD83D\\UDE00\\101\\t\\'\\q\";",
         {{L"k", L"a\nb\"c\\dA\u00E9\U0001F600A\t'q"}}},
        {"short unicode escape", "\"k\" = \"\\U41z\";", {{L"k", L"Az"}}},
        {"lone surrogate escape", "\"k\" = \"\\UD83Dx\";", {{L"k", L"\uFFFDx"}}},
        {"raw utf8 text", "\"k\" = \"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\";", {{L"k", L"gr\u00FC\u00DF \U0001F600"}}},
        {"unquoted words", "key_1 = value.x/y:z-$+;", {{L"key_1", L"value.x/y:z-$+"}}},
        {"key alone", "\"only\";", {{L"only", L"only"}}},
        {"braces", "{ \"a\" = \"b\"; }\n", {{L"a", L"b"}}},
        {"multi-line value", "\"a\" = \"line1\nline2\";", {{L"a", L"line1\nline2"}}},
        {"later entry wins", "\"a\" = \"1\"; \"a\" = \"2\";", {{L"a", L"2"}}},
        {"comment markers inside text", "\"a\" = \"// not /* a comment\";", {{L"a", L"// not /* a comment"}}},
        {"empty", "", {}},
        {"only comments", "// nothing\n/* here */", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = parseStringsTable(c.bytes);
        // Empty input and input made only of comments must still give a table, just one without
        // entries; a missing table is kept for malformed input.
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(*table, c.expected);
    }
}

TEST(StringsFile, Utf16WithMarkInBothOrders)
{
    const std::wstring text = L"/* c */ \"k\u00E9\" = \"v\U0001F600\"; // end\n";
    // The text has a character above U+FFFF, so surrogate pairs are decoded in both byte orders
    // too.
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian);
        const auto table = parseStringsTable(utf16(text, bigEndian));
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(*table, (StringsTable{{L"k\u00E9", L"v\U0001F600"}}));
    }
}

TEST(StringsFile, MalformedFilesGiveNoEntries)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // One error discards the whole table, even entries completed before it, as in the unterminated
    // comment case. Surrogates in the raw bytes are refused, unlike those written as escapes. For
    // the lone UTF-16 surrogate, the first 8 bytes are the mark and the three units of the quoted
    // key; the bytes 00 D8 then form 0xD800. Their length is given explicitly because the first
    // one is zero.
    const std::vector<Case> cases = {
        {"missing semicolon", "\"a\" = \"b\""},
        {"missing semicolon between entries", "\"a\" = \"b\" \"c\" = \"d\";"},
        {"unterminated text", "\"a\" = \"b;"},
        {"unterminated comment", "\"a\" = \"b\"; /* open"},
        {"no key", "= \"b\";"},
        {"no value", "\"a\" = ;"},
        {"stray character", "\"a\" = \"b\"; #"},
        {"unclosed brace", "{ \"a\" = \"b\";"},
        {"text after brace", "{ \"a\" = \"b\"; } \"c\";"},
        {"escape without digits", "\"a\" = \"\\Uxyz\";"},
        {"backslash at end", "\"a\" = \"\\"},
        {"bad utf8", "\"a\" = \"\xC3\x28\";"},
        {"overlong utf8", "\"a\" = \"\xC0\xAF\";"},
        {"utf8 surrogate", "\"a\" = \"\xED\xA0\x80\";"},
        {"odd utf16", utf16(L"\"a\" = \"b\";", false) + "x"},
        {"lone utf16 surrogate", utf16(L"\"a\" = \"b\";", false).substr(0, 8) + std::string("\x00\xD8", 2)},
        {"binary plist garbage", "bplist00garbage"},
        {"xml not a plist", "<html><body>x</body></html>"},
        {"xml plist not a dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseStringsTable(c.bytes).has_value());
    }
}

TEST(StringsFile, PropertyListForms)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<plist version=\"1.0\"><dict>"
                            "<key>238</key><string>Konnte %1% nicht drucken.</string>"
                            "<key>n</key><integer>5</integer>"
                            "<key>\xC3\xA9</key><string>\xE2\x82\xAC</string>"
                            "</dict></plist>\n";
    // The integer entry "n" is absent: values that aren't strings are left out without making the
    // file malformed.
    const StringsTable expected = {{L"238", L"Konnte %1% nicht drucken."}, {L"\u00E9", L"\u20AC"}};
    auto table = parseStringsTable(xml);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*table, expected);

    // An XML property list stored as UTF-16 with a mark.
    const std::wstring wideXml = L"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>\u00E9</string></dict></plist>";
    table = parseStringsTable(utf16(wideXml, false));
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*table, (StringsTable{{L"k", L"\u00E9"}}));

    PlistPtr dict(plist_new_dict());
    // The dictionary takes ownership of the nodes added to it, so releasing dict releases them as
    // well.
    plist_dict_set_item(dict.get(), "249", plist_new_string("Drucker %1% meldet: %2%"));
    plist_dict_set_item(dict.get(), "flag", plist_new_bool(1));
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict.get(), &raw, &length);
    ASSERT_NE(raw, nullptr);
    // A binary property list can contain zero bytes, so the copy goes by length. It is made before
    // the library's buffer is released.
    const std::string binary(raw, length);
    std::free(raw);
    ASSERT_TRUE(binary.starts_with("bplist00"));
    table = parseStringsTable(binary);
    ASSERT_TRUE(table.has_value());
    // The boolean "flag" is dropped, just as the integer was in the XML form.
    EXPECT_EQ(*table, (StringsTable{{L"249", L"Drucker %1% meldet: %2%"}}));
}

TEST(StringsFile, ReadingFilesTellsWhy)
{
    char folderTemplate[] = "/var/tmp/strings-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::filesystem::path folder = folderTemplate;
    // The temporary stream is closed at the end of its statement, so the bytes are in the file
    // before the path is handed to the reader.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    };

    i18n::StringsFileError why = i18n::StringsFileError::None;
    auto table = i18n::readStringsFile(write("good.strings", kSample), &why);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(*table, kSampleTable);
    EXPECT_EQ(why, i18n::StringsFileError::None);

    EXPECT_FALSE(i18n::readStringsFile(write("bad.strings", "\"a\" ="), &why).has_value());
    EXPECT_EQ(why, i18n::StringsFileError::Malformed);
    EXPECT_FALSE(i18n::readStringsFile(folder / "none.strings", &why).has_value());
    EXPECT_EQ(why, i18n::StringsFileError::Missing);
    // A path that exists but is a folder is reported the same way as a path that doesn't exist.
    EXPECT_FALSE(i18n::readStringsFile(folder, &why).has_value());
    EXPECT_EQ(why, i18n::StringsFileError::Missing) << "a folder is no strings file";

    // One byte over the limit, and nothing but blanks, so it is the size that gets the file
    // refused. The reason is Unreadable and not Malformed.
    const std::string big(i18n::kMaxStringsFileSize + 1, ' ');
    EXPECT_FALSE(i18n::readStringsFile(write("big.strings", big), &why).has_value());
    EXPECT_EQ(why, i18n::StringsFileError::Unreadable);

    std::filesystem::remove_all(folder);
}
