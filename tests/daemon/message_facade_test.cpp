// The session and billing server requests in this process against the test server:
// how fetched messages get their texts, where a billing-code list is cut, and the
// small text and file helpers beside them.
#include "pellorad/pellorad/ServerFacade/ServerFacadeMessages.h"

#include "Common/Log.h"
#include "tests/support/tqpserver/BillingHandlers.h"
#include "tests/support/tqpserver/MessageHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/MessageTexts.h"
#include "tests/daemon/ServerArrivals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using namespace tqpserver;

class MessageFacadeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLog("message_facade_test", LOG_DEBUG); }
    void SetUp() override { server_.start(); }

    TestServer server_;
};

TEST_F(MessageFacadeTest, FetchedMessagesGetTheirTextsResolved)
{
    // Texts travel as message texts: the server's own text ...
    trans::ClientMessage given;
    given.type = 2;
    given.captionMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Caption", 0);
    given.textMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Text", 0);
    // ... or a message id, which travels with its built-in English text; without a
    // translation here that text is taken, formatted.
    trans::ClientMessage formatted;
    formatted.type = 1;
    formatted.captionMessage = UntranslatedString(3, L"", 1);
    formatted.captionMessage.setArgument(0, std::wstring(L"Report"));
    formatted.textMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"%1% pages", 1);
    formatted.textMessage.setArgument(0, 12);
    UntranslatedString english(3, i18n::getMsg(3), 1);
    english.setArgument(0, std::wstring(L"Report"));
    queueClientMessages(server_, "tok", {given, formatted});

    std::vector<trans::ClientMessage> delivered;
    int context = 0;
    const int result = getClientMessage(
        server_.address(), server_.port(), "tok",
        [&](trans::ClientMessage message, void* passed, const std::string& token, uint32_t session) {
            EXPECT_EQ(passed, &context);
            EXPECT_EQ(token, "tok");
            EXPECT_EQ(session, 77u);
            delivered.push_back(std::move(message));
        },
        77, &context);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].caption, L"Caption");
    EXPECT_EQ(delivered[0].text, L"Text");
    ASSERT_FALSE(english.resolve().empty());
    EXPECT_EQ(delivered[1].caption, english.resolve());
    EXPECT_EQ(delivered[1].text, L"12 pages");

    // No server: no callback, the failure code.
    facadetest::RefusedPort refused;
    EXPECT_EQ(getClientMessage("127.0.0.1", refused.port(), "tok",
                               [&](trans::ClientMessage, void*, const std::string&, uint32_t) { ADD_FAILURE(); }, 1,
                               nullptr),
              2);
}

TEST_F(MessageFacadeTest, BillingCodeListsHoldWholeEntriesBelowTheirRoom)
{
    BillingSearchAnswer answer;
    for (int i = 0; i < 3; ++i) {
        trans::CTQPBillingCodeBillingCode code;
        code.allowed = i;
        code.code = L"c" + std::to_wstring(i);
        code.name = L"n&" + std::to_wstring(i);
        answer.codes.push_back(code);
    }
    server_.setAnswer(kCmdSearchBillingCode, answer);
    const auto entry = [](const char* allowed, int i) {
        return std::string("<dict>\n<key>allowed</key><integer>") + allowed +
               "</integer><key>code</key><string>c" + std::to_string(i) + "</string><key>name</key><string>n&amp;" +
               std::to_string(i) + "</string></dict>\n";
    };
    // Only an allowed value of exactly 1 is allowed.
    const std::string entry0 = entry("0", 0);
    const std::string entry1 = entry("1", 1);
    const std::string entry2 = entry("0", 2);

    struct Case {
        std::size_t room;
        std::string expected;
    };
    const Case cases[] = {
        {kBillingSearchCapacity, entry0 + entry1 + entry2},
        // The first entry exactly fills the room: it stays out (the text stays below it).
        {entry0.size(), ""},
        {entry0.size() + 1, entry0},
        {entry0.size() + entry1.size() + 1, entry0 + entry1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        std::size_t size = c.room;
        std::string out = "old";
        cbSearchBillingCode(server_.address(), server_.port(), "tok", "", size, out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(size, c.expected.size());
    }
}

TEST(MessageFacadeHelpers, TextAndFileHelpers)
{
    // Characters of UTF-8 texts.
    EXPECT_EQ(strlen_utf8(""), 0u);
    EXPECT_EQ(strlen_utf8("abc"), 3u);
    EXPECT_EQ(strlen_utf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x96\xA8"), 8u);
    EXPECT_EQ(strlen_utf8(nullptr), 0u);

    // UTF-16 little-endian, pairs above U+FFFF, appended.
    TqpBytes bytes = {0xAA};
    wstr2ustr(bytes, L"A\u20AC\U0001F5A8");
    EXPECT_EQ(bytes, (TqpBytes{0xAA, 'A', 0, 0xAC, 0x20, 0x3D, 0xD8, 0xA8, 0xDD}));

    // A print-log record copied whole; none to copy into.
    trans::CRPrintJob values;
    values.userName = L"alice";
    values.ticketId = "T-1";
    values.pages = 4;
    trans::CRPrintJob record;
    EXPECT_EQ(addPrintLog(&record, values), 0);
    EXPECT_EQ(record, values);
    EXPECT_EQ(addPrintLog(nullptr, values), 1);

    // A file opened by a wide path and mode.
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "wfopen-test.txt";
    {
        UniqueFile file = wfopen(std::wstring(path.native().begin(), path.native().end()).c_str(), L"w");
        ASSERT_TRUE(file);
        std::fputs("written", file.get());
    }
    UniqueFile file = wfopen(std::wstring(path.native().begin(), path.native().end()).c_str(), L"r");
    ASSERT_TRUE(file);
    char text[16] = {};
    ASSERT_NE(std::fgets(text, sizeof text, file.get()), nullptr);
    EXPECT_STREQ(text, "written");
    file.reset();
    std::filesystem::remove(path);
    EXPECT_FALSE(wfopen(L"/no/such/folder/file", L"r"));
}

} // namespace
