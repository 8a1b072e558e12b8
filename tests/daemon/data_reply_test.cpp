// The property-list documents of the daemon's data replies, byte for byte, and read
// back with libplist the way the client library reads them.
#include "pellorad/pellorad/ServerFacade/DataReply.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Written out in full instead of reusing the daemon's constant, so that a change there makes the
// comparisons fail. Note the tab, not a space, between the two DOCTYPE strings.
const std::string kPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\"\t\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// plist_free releases a node with everything below it, so only roots are owned this way. Nodes
// fetched from an array or dictionary belong to their root and must not be freed or outlive it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Failure shows only as an empty pointer, because root stays null when the text cannot be parsed.
// Callers assert on the result before using it.
Plist Parse(const std::string& xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    return Plist(root);
}

std::string StringAt(plist_t dict, const char* key)
{
    plist_t item = plist_dict_get_item(dict, key);
    // The marker keeps an absent key or a wrong node type apart from a string that is present but
    // empty, which some tests expect.
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING)
        return "<missing>";
    char* value = nullptr;
    plist_get_string_val(item, &value);
    std::string text = value ? value : "";
    // libplist hands out an allocated copy that the caller must free, hence the copy into text
    // first.
    std::free(value);
    return text;
}

uint64_t IntegerAt(plist_t dict, const char* key)
{
    plist_t item = plist_dict_get_item(dict, key);
    EXPECT_TRUE(item != nullptr && plist_get_node_type(item) == PLIST_UINT) << key;
    // No test expects 99, so a value that was never read cannot pass for a real 0 or 1. The
    // expectation above does not end the function, which is why the null check is repeated.
    uint64_t value = 99;
    if (item != nullptr)
        plist_get_uint_val(item, &value);
    return value;
}

// Inserts the code unescaped, so a caller has to pass text that is already valid XML, such as
// B&amp;2.
std::string Fragment(const std::string& code)
{
    return "<dict>\n<key>allowed</key><integer>1</integer><key>code</key><string>" + code +
           "</string><key>name</key><string>Project</string></dict>\n";
}

TEST(DataReply, PrologueIsTheXmlDeclarationDoctypeAndPlistElement)
{
    EXPECT_EQ(std::string(kDataReplyPrologue), kPrologue);
}

TEST(DataReply, EmptyArray)
{
    const std::string document = DataReplyArrayDocument("");
    EXPECT_EQ(document, kPrologue + "<array>\n</array>\n</plist>");

    Plist root = Parse(document);
    ASSERT_TRUE(root);
    ASSERT_EQ(plist_get_node_type(root.get()), PLIST_ARRAY);
    EXPECT_EQ(plist_array_get_size(root.get()), 0u);
}

TEST(DataReply, ArrayWrapsFragmentsAsGiven)
{
    // The second code is already escaped. The document must carry it unchanged and the parser must
    // read B&2; escaping it again would make it read B&amp;2.
    const std::string fragments = Fragment("A-1") + Fragment("B&amp;2");
    const std::string document = DataReplyArrayDocument(fragments);
    EXPECT_EQ(document, kPrologue + "<array>\n" + fragments + "</array>\n</plist>");

    Plist root = Parse(document);
    ASSERT_TRUE(root);
    ASSERT_EQ(plist_array_get_size(root.get()), 2u);
    EXPECT_EQ(StringAt(plist_array_get_item(root.get(), 0), "code"), "A-1");
    EXPECT_EQ(StringAt(plist_array_get_item(root.get(), 1), "code"), "B&2");
    EXPECT_EQ(IntegerAt(plist_array_get_item(root.get(), 1), "allowed"), 1u);
}

TEST(DataReply, ArrayTooLongForTheReplyKeepsOnlyWholeElements)
{
    std::string fragments;
    int count = 0;
    // Goes on past twice the limit, so a large part of the elements has to be dropped.
    while (fragments.size() <= 2 * kDataReplyTextMax)
        fragments += Fragment("C-" + std::to_string(count++));

    const std::string document = DataReplyArrayDocument(fragments);
    ASSERT_LE(document.size(), kDataReplyTextMax);
    const std::string tail = "</dict>\n</array>\n</plist>";
    EXPECT_EQ(document.substr(document.size() - tail.size()), tail);
    // Nothing more would have fit.
    const std::size_t fragmentSize = Fragment("C-" + std::to_string(count)).size();
    EXPECT_GT(document.size() + fragmentSize, kDataReplyTextMax);

    Plist root = Parse(document);
    ASSERT_TRUE(root);
    const uint32_t kept = plist_array_get_size(root.get());
    ASSERT_GT(kept, 0u);
    // Codes count up from 0, so with n elements kept the last must be C-(n-1). With 30 kept it is
    // C-29, which shows that elements were dropped from the end and none in between.
    EXPECT_EQ(StringAt(plist_array_get_item(root.get(), kept - 1), "code"),
              "C-" + std::to_string(kept - 1));
}

TEST(DataReply, ArrayWhoseFirstElementDoesNotFitIsEmpty)
{
    // The code alone is as long as the whole reply text may be, so not even one element fits and
    // the result is the same valid document as for no elements.
    const std::string huge = Fragment(std::string(kDataReplyTextMax, 'x'));
    EXPECT_EQ(DataReplyArrayDocument(huge), kPrologue + "<array>\n</array>\n</plist>");
}

TEST(DataReply, SetCodeFormEscapesItsTexts)
{
    // The two texts together contain all five characters that XML escapes. The flag is written as
    // the integer 1, not as a property-list boolean.
    const std::string document =
        DataReplySetCodeDocument("T-7", "Code \"A&B\" <ok>", "it's > 0", true);
    EXPECT_EQ(document,
              kPrologue +
                  "<dict>\n<key>ticket</key>\n<string>T-7</string>\n"
                  "<key>text</key>\n<string>Code &quot;A&amp;B&quot; &lt;ok&gt;</string>\n"
                  "<key>codetext</key>\n<string>it&apos;s &gt; 0</string>\n"
                  "<key>close</key>\n<integer>1</integer>\n</dict>\n</plist>");

    Plist root = Parse(document);
    ASSERT_TRUE(root);
    EXPECT_EQ(StringAt(root.get(), "ticket"), "T-7");
    EXPECT_EQ(StringAt(root.get(), "text"), "Code \"A&B\" <ok>");
    EXPECT_EQ(StringAt(root.get(), "codetext"), "it's > 0");
    EXPECT_EQ(IntegerAt(root.get(), "close"), 1u);
}

TEST(DataReply, SetCodeFormCancelled)
{
    // An empty text still gets its element, so the key is present with an empty string, and false
    // becomes the integer 0.
    EXPECT_EQ(DataReplySetCodeDocument("T-8", "cancelled", "", false),
              kPrologue +
                  "<dict>\n<key>ticket</key>\n<string>T-8</string>\n"
                  "<key>text</key>\n<string>cancelled</string>\n"
                  "<key>codetext</key>\n<string></string>\n"
                  "<key>close</key>\n<integer>0</integer>\n</dict>\n</plist>");
}

TEST(DataReply, ActiveBillingFormEscapesItsTexts)
{
    const std::string document =
        DataReplyActiveBillingDocument("Billing <Q3>", "Kostenstelle & Projekt", "");
    EXPECT_EQ(document,
              kPrologue +
                  "<dict>\n<key>Caption</key>\n<string>Billing &lt;Q3&gt;</string>\n"
                  "<key>CodeText</key>\n<string>Kostenstelle &amp; Projekt</string>\n"
                  "<key>ResultText</key>\n<string></string>\n</dict>\n</plist>");

    Plist root = Parse(document);
    ASSERT_TRUE(root);
    EXPECT_EQ(StringAt(root.get(), "Caption"), "Billing <Q3>");
    EXPECT_EQ(StringAt(root.get(), "CodeText"), "Kostenstelle & Projekt");
    EXPECT_EQ(StringAt(root.get(), "ResultText"), "");
}

TEST(DataReply, OverlongTextsAreCutOnCharacterAndEntityBoundaries)
{
    // 'é' is two bytes and '&' becomes five: a cut anywhere but between them would
    // leave a broken character or entity.
    std::string caption;
    // Each round adds three bytes that grow to seven when escaped, so the caption is well over the
    // limit once it is written out.
    while (caption.size() < kDataReplyTextMax)
        caption += "\xC3\xA9&";
    const std::string document = DataReplyActiveBillingDocument(caption, "code", "result");
    ASSERT_LE(document.size(), kDataReplyTextMax);

    Plist root = Parse(document);
    ASSERT_TRUE(root);
    const std::string parsed = StringAt(root.get(), "Caption");
    // Guards against a cut that throws away nearly everything. The next check requires what is
    // left to be an unchanged beginning of the caption.
    EXPECT_GT(parsed.size(), 1000u);
    EXPECT_EQ(caption.compare(0, parsed.size(), parsed), 0);
    // The shortening must come out of the overlong text alone. The short texts that follow it have
    // to arrive whole.
    EXPECT_EQ(StringAt(root.get(), "CodeText"), "code");
    EXPECT_EQ(StringAt(root.get(), "ResultText"), "result");
}

TEST(DataReply, XmlEscapeLeavesOtherBytesAlone)
{
    // The three bytes of the euro sign and the line break must pass through untouched; only the
    // five markup characters are replaced.
    EXPECT_EQ(XmlEscape("a&b<c>d\"e'f \xE2\x82\xAC\n"),
              "a&amp;b&lt;c&gt;d&quot;e&apos;f \xE2\x82\xAC\n");
    EXPECT_EQ(XmlEscape(""), "");
}

TEST(DataReply, FilledPacketCarriesRequestIdAndDocument)
{
    auto reply = std::make_unique<PacketDataReply>();
    std::memset(reply.get(), 0xAB, sizeof *reply);  // whatever the buffer held before
    const std::string document = DataReplyArrayDocument("");

    FillDataReply(*reply, 0x01020304, document);

    // The request id 0x01020304 appears as 04 03 02 01, lowest byte first. Comparing raw bytes
    // fixes the layout that travels over the socket, which a check field by field would not.
    const uint8_t head[20] = {0x4C, 0x50, 0x51, 0x50, 14, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                              0x10, 0x00, 0x05, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(reply.get(), head, sizeof head), 0);
    EXPECT_EQ(std::string(reply->fText, document.size()), document);
    // Everything behind the document must be zero, so none of the 0xAB bytes set above may survive
    // to be sent along with the reply.
    const char* begin = reply->fText + document.size();
    const char* end = reply->fText + sizeof reply->fText;
    EXPECT_TRUE(std::all_of(begin, end, [](char c) { return c == 0; }));
}

}  // namespace
