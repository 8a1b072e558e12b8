// Seeds of the strings-table reader: one table in each form a localisation bundle may
// hold it, the property lists written by libplist itself.
#include "tests/fuzz/Seeds.h"

#include "Common/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <iconv.h>
#include <string>
#include <string_view>

namespace seeds {

namespace {

// Each line is a different form of entry: spaced, unspaced, escaped, non-ASCII, unquoted, and a
// key with no value. Backslashes are doubled so that the reader gets the escapes themselves.
// \UD83D\UDE00 is a surrogate pair for U+1F600, the character the next line holds as raw UTF-8.
const char kTable[] = "/* Printing */\n"
                      "\"238\" = \"Konnte %1% nicht drucken.\"; // trailing comment\n"
                      "\"249\"=\"Drucker %1% meldet: %2%\";\n"
                      "\"esc\" = \"a\\nb\\\"c\\\\d\\U0041\\u00e9\\UD83D\\UDE00\\101\\t\";\n"
                      "\"gr\xC3\xBC\xC3\x9F\" = \"\xF0\x9F\x98\x80\";\n"
                      "key_1 = value.x/y:z-$+;\n"
                      "\"alone\";\n";

std::vector<uint8_t> Bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The text as UTF-16 with its mark, converted by iconv. None when iconv cannot.
std::vector<uint8_t> Utf16(std::string_view utf8, bool bigEndian)
{
    // The mark is put in by hand because iconv writes none when the byte order is part of the
    // encoding's name.
    std::vector<uint8_t> out = bigEndian ? std::vector<uint8_t>{0xFE, 0xFF} : std::vector<uint8_t>{0xFF, 0xFE};
    const iconv_t convert = iconv_open(bigEndian ? "UTF-16BE" : "UTF-16LE", "UTF-8");
    // iconv_open reports failure as -1, not as null.
    if (convert == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string in(utf8);
    // Cannot run short: an ASCII byte becomes two bytes, and a four-byte character becomes four.
    std::vector<char> converted(in.size() * 4);
    char* from = in.data();
    std::size_t fromLeft = in.size();
    char* to = converted.data();
    std::size_t toLeft = converted.size();
    const bool done = iconv(convert, &from, &fromLeft, &to, &toLeft) != static_cast<std::size_t>(-1);
    iconv_close(convert);
    if (!done)
        return {};
    // iconv has moved `to` past the last byte written, so the unused tail stays out.
    out.insert(out.end(), converted.data(), to);
    return out;
}

// plist_dict_set_item hands each new node to the dictionary, so freeing the dictionary frees them
// all.
PlistPtr Dictionary()
{
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "238", plist_new_string("Konnte %1% nicht drucken."));
    plist_dict_set_item(dict.get(), "\xC3\xA9", plist_new_string("\xE2\x82\xAC"));
    plist_dict_set_item(dict.get(), "n", plist_new_uint(5));
    plist_dict_set_item(dict.get(), "flag", plist_new_bool(1));
    return dict;
}

// `release` must be the partner of `write`, since libplist allocates the buffer. The length is
// needed because binary output may contain zero bytes.
std::vector<uint8_t> Serialised(void (*write)(plist_t, char**, uint32_t*), void (*release)(char*))
{
    char* raw = nullptr;
    uint32_t length = 0;
    write(Dictionary().get(), &raw, &length);
    std::vector<uint8_t> bytes(raw, raw + length);
    release(raw);
    return bytes;
}

} // namespace

void AddStringsFileSeeds(std::vector<Seed>& out)
{
    const std::string target = "strings_file";
    out.push_back({target, "text-utf8", Bytes(kTable)});
    out.push_back({target, "text-utf8-mark", Bytes(std::string("\xEF\xBB\xBF") + kTable)});
    out.push_back({target, "text-utf16le", Utf16(kTable, false)});
    out.push_back({target, "text-utf16be", Utf16(kTable, true)});
    out.push_back({target, "text-braces", Bytes("{ \"a\" = \"b\"; /* in */ \"c\" = \"d\"; }\n")});
    out.push_back({target, "text-unterminated", Bytes("\"a\" = \"b\"; /* open")});
    out.push_back({target, "plist-xml", Serialised(plist_to_xml, plist_to_xml_free)});
    out.push_back({target, "plist-binary", Serialised(plist_to_bin, plist_to_bin_free)});
}

} // namespace seeds
