// Ticket parsing (push 34, answered by 35) and the token for a ticket (push
// 37, answered by 38) over loopback: the test server pushes to a workstation
// listener, the answers arrive at the test server, raw peers show the bytes.
#include "tests/trans/OnePeer.h"
#include "tests/trans/Workstation.h"
#include "tests/trans/ServerAndWorkstation.h"

#include "tests/support/tqpserver/TicketHandlers.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

namespace {

using pushrawtest::CTQPCommClass;
using pushrawtest::CTQPMessage;
using pushrawtest::ServerAndWorkstation;
using pushtest::Workstation;

// No test sends "-" or -1 for these fields, so a preset still in place shows that the getter left
// the field unwritten.
struct Details {
    int result = -1;
    std::string ticketId = "-";
    int value = -1;
    short type = -1;
};

// The two ones are the numbers returned to the server as step 2. They go out before the ticket
// details are awaited, so the call blocks until the server side sends them or closes.
Details parseDetails(CTQPCommClass& connection)
{
    Details d;
    d.result = connection.getParseTicketDetails(1, 1, &d.ticketId, &d.value, &d.type);
    return d;
}

// ---- 34 and 35 ----

TEST_F(ServerAndWorkstation, ParseTicketDetailsArriveAndBothResultVersionsReachTheAnswerAddress)
{
    // The version selects which result call a pass uses and which fields are compared; colour and
    // grey must be 0 in the version 1 rows, where the checks expect 0.
    struct Case {
        short type;
        int version;
        short colour, grey;
        char status;
    };
    // A counted job (version 3), a ticket of another type and an uncounted job (version 1).
    const Case cases[] = {{2, 3, 5, 7, 0}, {1, 1, 0, 0, 4}, {2, 1, 0, 0, 2}};
    size_t nth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string ticket = "T-" + std::to_string(nth);
        // The push waits for the workstation's two numbers before it sends the details, so it runs
        // beside the test thread, which accepts and answers.
        auto push =
            std::async(std::launch::async, [&] { return tqpserver::pushParseTicket(server, ticket, c.type, -9); });
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->getseqNumber(), trans::kCmdParseTicket);
        const Details d = parseDetails(*connection);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.ticketId, ticket);
        EXPECT_EQ(d.value, -9);
        EXPECT_EQ(d.type, c.type);
        const tqpserver::ParseTicketOutcome outcome = push.get();
        EXPECT_EQ(outcome.requestResult, 0);
        // Both are the ones that parseDetails passes, received by the server as step 2.
        EXPECT_EQ(outcome.number1, 1);
        EXPECT_EQ(outcome.number2, 1);
        EXPECT_EQ(outcome.sendResult, 0);

        // The number of arguments selects the version: six give version 3, four give version 1.
        // Version 3 takes the status second and adds the total, 5 + 7 = 12 in the first row;
        // version 1 takes the status last.
        const int sent = c.version == 3
            ? connection->sendParseTicketResult(ticket, c.status, static_cast<short>(c.colour + c.grey), c.colour,
                                                c.grey, 0)
            : connection->sendParseTicketResult(ticket, c.colour, c.grey, c.status);
        EXPECT_EQ(sent, 0);
        // The index counts result arrivals across the passes. Each pass sends exactly one, so it
        // must advance once per pass, and only after the ticket name has been built from it: T-0,
        // T-1, T-2.
        const auto result = server.waitFor<tqpserver::ParseTicketArrival>(trans::kCmdParseTicketResult, nth++);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->ticketId, ticket);
        EXPECT_EQ(result->status, c.status);
        if (c.version == 3) {
            // The format is not the version number: version 3 is reported as 2 and version 1 as 1.
            EXPECT_EQ(result->format, 2);
            EXPECT_EQ(result->value1, 12);
            // Colour arrives in value4 and grey in value3, so the two do not come in the order in
            // which they were passed.
            EXPECT_EQ(result->value4, 5);
            EXPECT_EQ(result->value3, 7);
            EXPECT_EQ(result->value, 0);
        } else {
            EXPECT_EQ(result->format, 1);
            EXPECT_EQ(result->value1, 0);
            EXPECT_EQ(result->value2, 0);
            EXPECT_EQ(result->value, 1); // not carried: stays 1
        }
    }
}

TEST(ParseTicket, StepTwoIsOneRecordOfTwoNumbersWithoutAHeader)
{
    Workstation workstation;
    transtest::Fd server =
        pushrawtest::sendTo(workstation.port(), pushrawtest::requestBatch(trans::kCmdParseTicket, 1, nullptr));
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    auto details = std::async(std::launch::async, [&] {
        Details d;
        d.result = connection->getParseTicketDetails(1, 1, &d.ticketId, &d.value, &d.type);
        return d;
    });
    // Written out byte by byte instead of through the batch helpers, so an error shared by the
    // helpers and the sender cannot cancel itself out.
    const std::vector<uint8_t> expected = {1, 13, 0, 0, 0,                // count, total length
                                           16, 0, 0, 0,                   // checksum
                                           1, 13, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(commtest::readBatch(server.get()), expected);
    // The server closes after step 2: no details.
    server.reset();
    // Step 2 has already gone out, so the call is waiting for the details when the close ends the
    // stream.
    EXPECT_EQ(details.get().result, 1);
}

TEST(ParseTicket, ResultVersionThreeBytesPutTheStatusLast)
{
    commtest::OnePeer peer;
    CTQPCommClass workstation("127.0.0.1", peer.port());
    // Status and last number are both 0 here, so only their widths tell them apart in the record:
    // four bytes for the number, then one for the status.
    EXPECT_EQ(workstation.sendParseTicketResult("T1", 0, 12, 5, 7, 0), 0);
    const std::vector<uint8_t> batch = peer.request();
    EXPECT_EQ(pushrawtest::payloadOf(batch, 0), commtest::Bytes().u16(3).u16(35).data);
    EXPECT_EQ(pushrawtest::payloadOf(batch, 1), commtest::Bytes().str("T1").u16(12).u16(5).u16(7).u32(0).u8(0).data);
}

TEST(ParseTicket, PushOfVersionTwoReadsNothing)
{
    Workstation workstation;
    transtest::Fd server =
        pushrawtest::sendTo(workstation.port(), pushrawtest::requestBatch(trans::kCmdParseTicket, 2, nullptr));
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    // The call still answers with its two numbers under version 2, which is why a batch can be
    // read below before the details are written.
    auto details = std::async(std::launch::async, [&] { return parseDetails(*connection); });
    commtest::readBatch(server.get());
    // A complete set of details, answer address included. Had it been read, the presets would be
    // gone and the later result would have an address to go to.
    transtest::writeAll(server.get(), pushrawtest::recordBatch([](CTQPMessage& r) {
                            r.addString(std::string("T"));
                            r.addInteger(3);
                            r.addShort(2);
                            r.addString(std::string("127.0.0.1"));
                            r.addShort(1);
                        }));
    const Details d = details.get();
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.ticketId, "-");
    EXPECT_EQ(d.value, -1);
    EXPECT_EQ(d.type, -1);
    // No answer address was taken.
    EXPECT_EQ(connection->sendParseTicketResult("T", 0, 0, 4), 2);
}

TEST(ParseTicket, UnreachableAnswerAddressGivesTwo)
{
    Workstation workstation;
    // Supplies a port on which nothing listens, to serve as the answer address.
    commtest::ClosedPort closed;
    CTQPCommClass server;
    auto push = std::async(std::launch::async, [&] {
        int a = 0, b = 0;
        // Must come first: it opens the connection on which the ticket id then follows.
        server.requestParse("127.0.0.1", workstation.port(), a, b);
        return server.requestParseSendTicketId("T", "127.0.0.1", closed.port(), 2, 0);
    });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    // An answer address that cannot be reached does not disturb this step, since the details come
    // over the open connection. The failure appears only when a result is sent, in either version.
    EXPECT_EQ(parseDetails(*connection).result, 0);
    EXPECT_EQ(push.get(), 0);
    EXPECT_EQ(connection->sendParseTicketResult("T", 0, 3, 1, 2, 0), 2);
    EXPECT_EQ(connection->sendParseTicketResult("T", 0, 0, 2), 2);
}

TEST(ParseTicket, ServerHalfWithoutConnectionOrRecord)
{
    commtest::ClosedPort closed;
    CTQPCommClass server;
    int a = 7, b = 7;
    EXPECT_EQ(server.requestParse("127.0.0.1", closed.port(), a, b), 2);
    // The address given here is the one for the answer, not a target to connect to. The failed
    // request above left no connection, so the call gives 1.
    EXPECT_EQ(server.requestParseSendTicketId("T", "127.0.0.1", 1, 2, 0), 1);

    commtest::Pushed pushed;
    auto connection = pushed.accept(pushrawtest::requestBatch(trans::kCmdParseTicketResult, 3, nullptr));
    ASSERT_TRUE(connection);
    char format = 0, status = 0;
    std::string ticket;
    short v1 = 0, v2 = 0, v3 = 0, v4 = 0;
    int value = 0;
    EXPECT_EQ(connection->getParseTicketData(format, ticket, v1, v2, status, v3, v4, value), 1);
    // It was 0 before the call, so the getter sets 1 even though the data record is missing.
    // Version 1 results, which do not carry the value, show the same 1.
    EXPECT_EQ(value, 1);
}

// ---- 37 and 38 ----

TEST_F(ServerAndWorkstation, TokenForTicketRoundTrips)
{
    // No second thread is needed: this push expects no answer on its connection and can finish
    // before the workstation accepts.
    ASSERT_EQ(tqpserver::pushTokenForTicket(server, "T9"), 0);
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), trans::kCmdTokenForTicket);
    std::string ticket;
    // Must precede the answer, because the push record brings the address to which
    // sendTokenForTicket reports.
    ASSERT_EQ(connection->getTokenForTicket(&ticket), 0);
    EXPECT_EQ(ticket, "T9");
    // A control byte and 0xff, which never occurs in valid UTF-8, show that the token travels as
    // plain bytes without conversion.
    EXPECT_EQ(connection->sendTokenForTicket("T9", "token-\x01\xff", 3), 0);
    const auto arrived = server.waitFor<tqpserver::TokenForTicketArrival>(trans::kCmdTokenForTicketResult);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->ticketId, "T9");
    EXPECT_EQ(arrived->token, "token-\x01\xff");
    EXPECT_EQ(arrived->status, 3);
}

TEST(TokenForTicket, PushWithoutRecordGivesOne)
{
    Workstation workstation;
    transtest::Fd server =
        pushrawtest::sendTo(workstation.port(), pushrawtest::requestBatch(trans::kCmdTokenForTicket, 1, nullptr));
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    std::string ticket = "kept";
    // A header without its record gives 1 and leaves the ticket as it was.
    EXPECT_EQ(connection->getTokenForTicket(&ticket), 1);
    EXPECT_EQ(ticket, "kept");
    // The connection was released.
    EXPECT_TRUE(transtest::readToEnd(server.get()).empty());
}

TEST(TokenForTicket, NoConnectionGivesTwo)
{
    commtest::ClosedPort closed;
    CTQPCommClass server;
    // Covers both directions: the server's push to the workstation first, then the workstation's
    // answer to the server.
    EXPECT_EQ(server.requestTokenForTicket("127.0.0.1", closed.port(), "T", "127.0.0.1", 1), 2);
    CTQPCommClass workstation("127.0.0.1", closed.port());
    EXPECT_EQ(workstation.sendTokenForTicket("T", "x", 0), 2);
}

} // namespace
