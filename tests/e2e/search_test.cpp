// A client's queue search through the real daemon: the server's results arrive last
// to first in a property list that parses, with texts that need escaping intact.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/Client/DataReplyParser.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/PlistValue.h"
#include "Platform/RunLoop.h"
#include "tests/support/tqpserver/DriverHandlers.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

// Builds one server result; only the id and name vary, so the shared location can be checked alike
// for each row.
std::shared_ptr<trans::SearchPrinter> Found(const std::string& id, const std::wstring& name)
{
    auto p = std::make_shared<trans::SearchPrinter>();
    p->idText = id;
    p->name = name;
    p->location = L"Floor 2";
    p->model = L"Acme";
    p->status = 1;
    return p;
}

class SearchTest : public PrintRoadTest {};

TEST_F(SearchTest, ResultsArriveLastFirstInAParseableReply)
{
    startServer();
    // The middle result carries the markup characters & and <, plus "]]>", which would end a CDATA
    // section early if written unescaped.
    server->setAnswer(tqpserver::kCmdPrinterSearch,
                      tqpserver::SearchAnswer{{Found("Q-1", L"One"), Found("a&b<c", L"x]]>y & <z>"),
                                               Found("Q-3", L"Three")}});
    startDaemon();
    // The loop and the center are declared before the proxy that is given them, so they are
    // destroyed after it.
    std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
    NotificationCenter center;
    PelloraDaemonProxy proxy(*loop, center);
    ASSERT_EQ(proxy.connectToDaemon(), 0);
    const std::optional<std::string> reply = proxy.search("Floor");
    ASSERT_TRUE(reply);
    const std::optional<PlistValue> value = DataReplyValue(*reply);
    ASSERT_TRUE(value) << *reply;
    ASSERT_TRUE(value->array());
    // A reference into the parsed value, which has to outlive the checks below.
    const ValueArray& results = *value->array();
    // Must stop the test on a mismatch, since the loop indexes expected by the position in
    // results.
    ASSERT_EQ(results.size(), 3u) << *reply;
    // Reverse of the order sent: Q-3, sent third, is expected at index 0, and Q-1 at index 2.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Q-3", "Three"}, {"a&b<c", "x]]>y & <z>"}, {"Q-1", "One"}};
    for (size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].dictionary());
        EXPECT_EQ(DictionaryText(*results[i].dictionary(), "id"), expected[i].first);
        EXPECT_EQ(DictionaryText(*results[i].dictionary(), "name"), expected[i].second);
        EXPECT_EQ(DictionaryText(*results[i].dictionary(), "location"), std::string("Floor 2"));
    }
    const auto arrival = server->waitFor<tqpserver::SearchArrival>(tqpserver::kCmdPrinterSearch);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->criteria.name, L"Floor");
    // The search call above passes only the text, so this limit is added on the way to the server.
    EXPECT_EQ(arrival->maximum, 20000u);
    proxy.goodbye();
}

} // namespace
} // namespace e2e
