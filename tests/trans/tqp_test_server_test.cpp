// The test TQP server itself: stop is prompt and frees its port, commands
// without a handler are recorded and dropped.
#include "tests/trans/OnePeer.h"

#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/tqpserver/SessionHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using trans::CTQPCommClass;

TEST(TestServer, StopReturnsAndThePortBindsAgainAtOnce)
{
    // Held by pointer so that the first server can be destroyed in mid-test, before a second one
    // takes its port.
    auto server = std::make_unique<tqpserver::TestServer>();
    server->start();
    const uint16_t port = server->port();
    // Binding to port 0 lets the system choose, so the second half would prove nothing with it.
    ASSERT_NE(port, 0);
    {
        CTQPCommClass object("127.0.0.1", port);
        std::string token;
        ASSERT_EQ(object.startClientSession(L"u", L"d", L"", L"", "", 1, 0, 0, "", true, 0, 0, "v", "m", &token), 0);
    }
    // An idle peer is still connected, and the server may be reading it.
    transtest::Fd idle = transtest::connectTo(port);
    // Runs in a thread of its own so that the wait can be bounded. The future is declared after
    // the server and so is destroyed first, which waits for stop() to end before the server goes
    // away.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    server.reset();

    tqpserver::TestServer again("127.0.0.1", port);
    EXPECT_NO_THROW(again.start());
    EXPECT_EQ(again.port(), port);
}

TEST(TestServer, CommandWithoutHandlerIsRecordedAndDropped)
{
    tqpserver::TestServer server;
    server.start();
    CTQPCommClass object("127.0.0.1", server.port());
    // The client's call succeeds although no handler is set; only the record on the server shows
    // what came of the command.
    EXPECT_EQ(object.performClientMenuItem(3, "menu"), 0);
    const auto arrival = server.waitForArrival(tqpserver::kCmdClientMenuItem);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->version, 1);
    EXPECT_EQ(arrival->peer, "127.0.0.1");
    EXPECT_FALSE(arrival->value.has_value());
}

TEST(TestServer, RefusedRequestIsRecordedAndTheServerGoesOn)
{
    tqpserver::TestServer server;
    server.start();
    {
        // A print request of version 0 is refused by the server half.
        transtest::Fd peer = transtest::connectTo(server.port());
        // Written by hand as raw records, with 0 as the version in the head record.
        transtest::writeAll(peer.get(), commtest::rawBatch({commtest::headRecord(1, 0),
                                                            commtest::Bytes().str("x").record(1)}));
        const auto refused = server.waitForArrival(tqpserver::kCmdPrintRequest);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->parseResult, -1);
    }
    CTQPCommClass object("127.0.0.1", server.port());
    // Starts at -1, so the 0 checked below must have come from the call.
    short result = -1;
    EXPECT_EQ(object.sendPrintSpoolDone("t", 1, 2, 3, 0, 0, result), 0);
    EXPECT_EQ(result, 0);
}

TEST(TestServer, GeneratedTicketsDiffer)
{
    tqpserver::TestServer server;
    server.start();
    std::string tickets[2];
    // The same request is sent twice, so a ticket derived from its content alone would repeat.
    const trans::PrintRequest request = commtest::printRequestFor(L"doc", "q");
    for (std::string& ticket : tickets) {
        // A new connection for each request, so the tickets must differ between connections too.
        CTQPCommClass object("127.0.0.1", server.port());
        short result = -1;
        ASSERT_EQ(object.sendPrintRequest(request, 1, ticket, result), 0);
        EXPECT_FALSE(ticket.empty());
    }
    EXPECT_NE(tickets[0], tickets[1]);
}

} // namespace
