// The queue search panel's decisions without Qt: reading the search reply, the value
// tables of the details, the details of one queue and the panel's height rule.
#include "PelloraHelper/PelloraHelper/QueueSearchRules.h"
#include "PelloraHelper/PelloraHelper/SearchReplyReader.h"

#include "Common/Client/DataReplyParser.h"
#include "Common/PlistValue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace queuesearch;

// Takes the route of two steps: DataReplyValue turns the text into a property-list value, and
// QueueEntriesFromSearchResult picks the rows out of it. Of the three array elements here only the
// two dictionaries become rows.
TEST(QueueSearchRulesTest, ReplyInTheDaemonsFormBecomesRowsWithMissingValuesEmptyOrZero)
{
    // As the daemon writes it: texts in CDATA, numbers as integers.
    const std::string reply =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><array>"
        "<dict><key>id</key><string><![CDATA[Q-17]]></string><key>name</key><string><![CDATA[Lab <b>Colour</b> & "
        "%@]]></string><key>location</key><string><![CDATA[Room 2.14]]></string><key>model</key><string><![CDATA[LaserJet "
        "500]]></string><key>paper</key><integer>9</integer><key>duplex</key><integer>2</integer><key>color</key>"
        "<integer>1</integer><key>comment</key><string><![CDATA[Near the stairs]]></string><key>status</key>"
        "<integer>0</integer></dict>"
        "<string>not a queue</string>"
        "<dict><key>id</key><string>Q-18</string><key>status</key><integer>3</integer></dict>"
        "</array></plist>";
    const std::optional<PlistValue> value = DataReplyValue(reply);
    ASSERT_TRUE(value);
    const std::vector<QueueEntry> entries = QueueEntriesFromSearchResult(*value);
    ASSERT_EQ(entries.size(), 2u) << "the element that is no dictionary is skipped";
    // The numbers stand in the order of the structure, not of the reply. The third one has no key
    // in this reply and is therefore 0, between duplex 2 and color 1.
    EXPECT_EQ(entries[0], (QueueEntry {"Q-17", "Lab <b>Colour</b> & %@", "Room 2.14", "LaserJet 500", "Near the stairs", 9,
                                       2, 0, 1, 0}));
    // Only id and status were sent. The other texts come out empty and the other numbers 0, so a
    // missing value cannot be told from one sent as 0.
    EXPECT_EQ(entries[1], (QueueEntry {"Q-18", "", "", "", "", 0, 0, 0, 0, 3}));

    // A value that is no array gives the same empty result as an empty array; neither raises.
    EXPECT_TRUE(QueueEntriesFromSearchResult(PlistValue(std::string("no array"))).empty());
    EXPECT_TRUE(QueueEntriesFromSearchResult(PlistValue(ValueArray {})).empty());
}

// The one-pass reader against the full parse: the same rows where it reads the text,
// none (the full parse then serves) where the text holds what it leaves to libplist.
TEST(QueueSearchRulesTest, OnePassReaderGivesTheFullParsesRowsOrLeavesTheTextToIt)
{
    // The spacing differs from the reply in the test above: a space before "?>", a tab inside the
    // DOCTYPE and line breaks between tags. The one-pass reader has to accept these too.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<!DOCTYPE plist PUBLIC \"-//Apple "
                             "Computer//DTD PLIST 1.0//EN\"\t\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                             "<plist version=\"1.0\">\n<array>\n";
    const std::string tail = "</array>\n</plist>";
    // A CDATA section cannot contain "]]>", so the model splits it over two: "Laser ]]" and "> &
    // <b>500</b>" join to "Laser ]]> & <b>500</b>". The id uses entities instead of CDATA, and the
    // comment is an empty section.
    const std::string daemonRow =
        "<dict>\n<key>status</key>\n<integer>0</integer>\n<key>paper</key>\n<integer>9</integer>\n<key>duplex</key>\n"
        "<integer>2</integer>\n<key>color</key>\n<integer>1</integer>\n<key>model</key>\n<string><![CDATA[Laser "
        "]]]]><![CDATA[> & <b>500</b>]]></string>\n<key>comment</key><string><![CDATA[]]></string><key>id</key>\n"
        "<string>Q&amp;1 &lt;&gt;&quot;&apos;</string>\n<key>name</key>\n<string><![CDATA[Lab Colour \xc3\xa9 %@]]>"
        "</string>\n<key>location</key>\n<string><![CDATA[Floor 2\troom 204]]></string>\n</dict>\n";
    // `read` tells whether the one-pass reader must handle the body itself. Where it is false the
    // reader has to give no result at all, because a guess could differ from the full parse:
    // "010", for example, is refused and not taken as ten.
    const struct {
        const char* name;
        std::string body;
        bool read;
    } cases[] = {
        {"the daemon's rows", daemonRow + daemonRow, true},
        {"no rows", "", true},
        {"booleans, negative numbers, unknown and repeated keys, empty texts",
         "<dict><key>paper</key><true/><key>duplex</key><false/><key>status</key><integer>-12</integer>"
         "<key>quota</key><string>7</string><key>extra</key><string>x</string><key>name</key><string>a</string>"
         "<key>name</key><integer>3</integer><key>id</key><string></string></dict>",
         true},
        {"a number in another base", "<dict><key>paper</key><integer>010</integer></dict>", false},
        {"a character reference", "<dict><key>name</key><string>&#65;</string></dict>", false},
        {"text beside CDATA", "<dict><key>name</key><string>a<![CDATA[b]]></string></dict>", false},
        {"a real", "<dict><key>paper</key><real>9.5</real></dict>", false},
        {"a nested array", "<dict><key>status</key><array/></dict>", false},
        {"an empty dictionary element", "<dict/>", false},
        {"an element that is no dictionary", "<string>x</string>", false},
        {"a comment", "<!-- x --><dict></dict>", false},
        {"a carriage return", "<dict><key>name</key><string>a\rb</string></dict>", false},
        {"an unclosed dictionary", "<dict><key>name</key><string>a</string>", false},
    };
    for (const auto& c : cases) {
        const std::string reply = head + c.body + tail;
        const std::optional<std::vector<QueueEntry>> rows = ReadSearchReply(reply);
        const std::optional<PlistValue> value = DataReplyValue(reply);
        if (!c.read) {
            // For a refused text only the refusal counts. The full parse is not checked here,
            // since a body such as the unclosed dictionary need not parse there either.
            EXPECT_FALSE(rows) << c.name;
            continue;
        }
        ASSERT_TRUE(rows) << c.name;
        ASSERT_TRUE(value) << c.name;
        // Rows are compared with the full parse and not with written-out values, so unusual input
        // such as a repeated key or a boolean for a number must follow whatever the full parse
        // yields.
        EXPECT_EQ(*rows, QueueEntriesFromSearchResult(*value)) << c.name;
    }
    // The comparison above would also pass if both readers shared a mistake. This row is checked
    // against literal values as well.
    const std::optional<std::vector<QueueEntry>> rows = ReadSearchReply(head + daemonRow + tail);
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(rows->front(), (QueueEntry {"Q&1 <>\"'", "Lab Colour \xc3\xa9 %@", "Floor 2\troom 204",
                                          "Laser ]]> & <b>500</b>", "", 9, 2, 0, 1, 0}));
    // The text ends at its first NUL, as the reply's field does; other roots are left over.
    EXPECT_TRUE(ReadSearchReply(head + daemonRow + tail + std::string(1, '\0') + "garbage"));
    // The row is complete but the array and the plist are never closed, so the reader must give
    // nothing and not the rows it has seen so far.
    EXPECT_FALSE(ReadSearchReply(head + daemonRow));
    // A '>' the full parser reads as inside a quoted text.
    EXPECT_FALSE(ReadSearchReply("<!DOCTYPE plist \"x.dtd>\n<plist version=\"1.0\">\n<array>\n</array>\n</plist>"));
    // A root that is a dictionary is refused even though it is well formed.
    EXPECT_FALSE(ReadSearchReply("<plist version=\"1.0\"><dict></dict></plist>"));
    // Empty input gives no result, unlike an array without rows, which gives an empty list;
    // callers can tell the two apart.
    EXPECT_FALSE(ReadSearchReply(""));
}

TEST(QueueSearchRulesTest, ValueTables)
{
    // The known sizes leave gaps: 7 lies between 5 and 8 and still reads "Unknown", as do zero,
    // negative and larger numbers.
    const struct {
        std::int64_t paper;
        const char* text;
    } papers[] = {{1, "Letter"}, {5, "Legal"}, {8, "A3"}, {9, "A4"}, {11, "A5"},
                  {0, "Unknown"}, {7, "Unknown"}, {-1, "Unknown"}, {256, "Unknown"}};
    for (const auto& c : papers)
        EXPECT_STREQ(PaperSizeToString(c.paper), c.text) << c.paper;

    // Note that 1 reads "NO" and 2 reads "YES"; 0 is "ANY". Duplex, quota and color share this
    // table, while pool has texts of its own for the same numbers.
    const struct {
        std::int64_t value;
        const char* threeWay;
        const char* pool;
    } values[] = {{0, "ANY", "Normal Printer Queue"}, {1, "NO", "Follow Print"}, {2, "YES", "Printer Pool"},
                  {3, "Unknown", "Unknown"}, {-1, "Unknown", "Unknown"}};
    for (const auto& c : values) {
        EXPECT_STREQ(DuplexNumberToString(c.value), c.threeWay) << c.value;
        EXPECT_STREQ(QuotaNumberToString(c.value), c.threeWay) << c.value;
        EXPECT_STREQ(ColorNumberToString(c.value), c.threeWay) << c.value;
        EXPECT_STREQ(PoolNumberToString(c.value), c.pool) << c.value;
    }
    // Status takes a bool and has no third value, so it must not be fed from the three-way
    // numbers.
    EXPECT_STREQ(StatusNumberToString(true), "YES");
    EXPECT_STREQ(StatusNumberToString(false), "NO");
}

TEST(QueueSearchRulesTest, DetailsCarryTheQueuesTextsAsDataAndQuotaReadsAny)
{
    QueueEntry queue {"Q-1", "Lab", "Hall", "Model %@ %s", "50% off %@", 9, 2, 0, 1, 0};
    // Paper 9 becomes "A4" and duplex 2 becomes "YES", while model and comment pass through with
    // their "%@" and "%s" untouched, so they are never used as format strings.
    EXPECT_EQ(DetailsOf(queue), (QueueDetails {"Model %@ %s", "A4", "YES", "ANY", "50% off %@", "Status OK"}));
    // The same entry is changed in place: 4 is not 0, so the status text changes, paper 7 is not
    // in the table, and duplex 1 reads "NO".
    queue.status = 4;
    queue.paper = 7;
    queue.duplex = 1;
    EXPECT_EQ(DetailsOf(queue), (QueueDetails {"Model %@ %s", "Unknown", "NO", "ANY", "50% off %@", "Status Non-Zero"}));
    // A negative status counts as non-zero too; the test is for equality with 0, not for greater
    // than 0.
    queue.status = -1;
    EXPECT_EQ(DetailsOf(queue).status, "Status Non-Zero");
}

TEST(QueueSearchRulesTest, HeightRule)
{
    // The cases fit one rule: the table takes 32 per row plus 0.5, but at least 142, and the panel
    // is 69 higher. If the table reaches the usable height, it becomes that height minus 100, and
    // never less than 0. So 10 rows give 320.5 and 389.5, while 40 rows on 1000 would need 1280.5
    // and get 900 and 969. A usable height of 0 switches the limit off.
    const struct {
        std::size_t rows;
        double usable;
        PanelHeights heights;
    } cases[] = {
        {0, 1000, {142, 211}},         // empty: the smallest table
        {4, 1000, {142, 211}},         // 128.5 is below the smallest
        {5, 1000, {160.5, 229.5}},     // the first that grows
        {10, 1000, {320.5, 389.5}},
        {40, 1000, {900, 969}},        // 1280.5 would not fit: usable - 100
        {31, 992.5, {892.5, 961.5}},   // exactly the usable height counts as not fitting
        {30, 992.5, {960.5, 1029.5}},  // just below it stays
        {10, 0, {320.5, 389.5}},       // no screen: nothing limits it
        {10, 80, {0, 69}},             // a tiny screen gives no negative height
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelHeightFor(c.rows, c.usable), c.heights) << c.rows << " rows, usable " << c.usable;
}

TEST(QueueSearchRulesTest, SampleBillingTable)
{
    EXPECT_EQ(SampleBillingValue("code", 0), "095-29-00");
    EXPECT_EQ(SampleBillingValue("code", 1), "095-29-01");
    EXPECT_EQ(SampleBillingValue("code", 2), "097-25-77");
    // "Unknown" is the answer for a column that does not exist, so a name has to differ from it as
    // well as be non-empty to prove that each row is filled.
    for (int row = 0; row < kSampleBillingRows; ++row) {
        EXPECT_FALSE(SampleBillingValue("name", row).empty());
        EXPECT_NE(SampleBillingValue("name", row), "Unknown");
        EXPECT_EQ(SampleBillingValue("status", row), "Valid");
        EXPECT_EQ(SampleBillingValue("other", row), "Unknown");
    }
    // Rows outside the table, above or below, also answer "Unknown" and are not read.
    EXPECT_EQ(SampleBillingValue("code", 3), "Unknown");
    EXPECT_EQ(SampleBillingValue("code", -1), "Unknown");
}

} // namespace
