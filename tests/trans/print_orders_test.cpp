// Print orders (push 54 with a data block, answered by 55) and the ticket
// status (59) over loopback.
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

// The starting values differ from what the tests expect to read, so a field that was never written
// can be told from one that was. After a missing record, for example, field1 is still "-" while
// length has gone from 99 to 0.
struct Order {
    int result = -1;
    std::string field1 = "-";
    short field2 = -1;
    std::unique_ptr<uint8_t[]> data;
    uint32_t length = 99;
    std::wstring field3 = L"-", field4 = L"-", field5 = L"-";
};

Order readOrder(CTQPCommClass& connection, bool withData)
{
    Order o;
    // The buffer is filled beforehand so that a failed read has something to clear; the tests for
    // broken blocks rely on finding it empty afterwards. Without data a null pointer is passed,
    // which asks for the fields alone.
    if (withData)
        o.data = std::make_unique<uint8_t[]>(1); // released by the read
    o.result = connection.printOrderGetOrder(o.field1, o.field2, withData ? &o.data : nullptr, o.length, o.field3,
                                             o.field4, o.field5);
    return o;
}

// The negative number and the character beyond U+FFFF check sign and text encoding, and the
// patterned bytes reveal a block that arrives shifted or with parts missing.
tqpserver::PrintOrder sampleOrder(size_t size)
{
    tqpserver::PrintOrder order;
    order.field1 = "order-1";
    order.field2 = -12;
    order.field3 = L"Dokument \u00fc";
    order.field4 = L"\U0001F600";
    order.field5 = L"five";
    order.data = pushtest::patternBytes(size);
    return order;
}

TEST_F(ServerAndWorkstation, PrintOrderBlockArrivesWholeAndTheAnswerGoesToTheNamedAddress)
{
    const tqpserver::PrintOrder order = sampleOrder(100000);
    // The push runs on its own thread because this one has to accept and read the connection. It
    // uses order by reference, which is sound as long as the future is declared after order: its
    // destructor waits for the push before order goes away.
    auto push = std::async(std::launch::async, [&] { return tqpserver::pushPrintOrder(server, order); });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), trans::kCmdPrintOrder);
    const Order o = readOrder(*connection, true);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.field1, "order-1");
    EXPECT_EQ(o.field2, -12);
    EXPECT_EQ(o.field3, order.field3);
    EXPECT_EQ(o.field4, order.field4);
    EXPECT_EQ(o.field5, L"five");
    ASSERT_EQ(o.length, 100000u);
    ASSERT_TRUE(o.data);
    EXPECT_EQ(std::vector<uint8_t>(o.data.get(), o.data.get() + o.length), order.data);
    EXPECT_EQ(push.get(), 0);

    // The call takes no address, as the one to answer came with the order; the order must
    // therefore be read first.
    EXPECT_EQ(connection->printOrderSendOrderResult("done", 3), 0);
    const auto result = server.waitFor<tqpserver::PrintOrderResultArrival>(trans::kCmdPrintOrderResult);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->field1, "done");
    EXPECT_EQ(result->field2, 3);
}

TEST_F(ServerAndWorkstation, PrintOrderReadWithoutDataLeavesTheBlockAndGivesFieldEight)
{
    const tqpserver::PrintOrder order = sampleOrder(5000);
    auto push = std::async(std::launch::async, [&] { return tqpserver::pushPrintOrder(server, order); });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    const Order o = readOrder(*connection, false);
    EXPECT_EQ(o.result, 0);
    // The block is not read here, so the length comes from the eighth field of the record, an
    // integer that states the size.
    EXPECT_EQ(o.length, 5000u);
    EXPECT_EQ(push.get(), 0);
}

TEST(PrintOrder, BrokenOrOversizedBlockGivesOneAndNothing)
{
    struct Case {
        const char* name;
        uint32_t announced;
        size_t sent;
    };
    // The record states a length of 50 in each case, while the stream behind it differs: 10 of 50
    // announced bytes, a length one above the limit with no bytes, or nothing at all.
    const Case cases[] = {
        {"cut short", 50, 10},
        {"above the maximum", trans::CTrans::kDefaultMaxDataSize + 1, 0},
        {"no block", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workstation workstation;
        std::vector<uint8_t> bytes = pushrawtest::requestBatch(trans::kCmdPrintOrder, 1, [&](CTQPMessage& r) {
            r.addString(std::string("f"));
            r.addShort(1);
            r.addWString(std::wstring(L"a"));
            r.addWString(std::wstring(L"b"));
            r.addWString(std::wstring(L"c"));
            r.addString(std::string("127.0.0.1"));
            r.addShort(1);
            r.addInteger(50);
        });
        // The block follows the record as a four-byte length and the raw bytes. With 0 announced
        // not even the length is written, so the reader meets the end of the stream where it
        // should start.
        if (c.announced > 0) {
            const std::vector<uint8_t> head = commtest::Bytes().u32(c.announced).data;
            bytes.insert(bytes.end(), head.begin(), head.end());
            const std::vector<uint8_t> part(c.sent, 7);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        // Closing the write side right after sending ends the stream. Otherwise a reader holding
        // 10 of 50 bytes would go on waiting for the rest, as the descriptor stays open until the
        // end of the loop body.
        transtest::Fd server = pushrawtest::sendTo(workstation.port(), bytes);
        ::shutdown(server.get(), SHUT_WR);
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        const Order o = readOrder(*connection, true);
        EXPECT_EQ(o.result, 1);
        // A failure resets both outputs, the length from 99 to 0 and the buffer to null, so a
        // caller is not left with part of a block.
        EXPECT_EQ(o.length, 0u);
        EXPECT_FALSE(o.data);
    }
}

TEST(PrintOrder, MissingRecordGivesOne)
{
    Workstation workstation;
    transtest::Fd server =
        pushrawtest::sendTo(workstation.port(), pushrawtest::requestBatch(trans::kCmdPrintOrder, 1, nullptr));
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    // The request holds its head but no order record, so the read fails before it stores a field.
    const Order o = readOrder(*connection, true);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.field1, "-");
    EXPECT_EQ(o.length, 0u);
}

TEST(PrintOrder, NoConnectionGivesTwo)
{
    commtest::ClosedPort closed;
    CTQPCommClass server;
    // The order takes its target as arguments, while the result below uses the address given to
    // the constructor. Both must report a refused connection as 2.
    EXPECT_EQ(server.printOrderSendOrder("f", "127.0.0.1", closed.port(), 0, nullptr, 0, L"", L"", L"", "h", 1), 2);
    CTQPCommClass workstation("127.0.0.1", closed.port());
    EXPECT_EQ(workstation.printOrderSendOrderResult("f", 0), 2);
}

// ---- 59 ----

TEST_F(ServerAndWorkstation, TicketStatusAnswersFromTheScript)
{
    for (bool scripted : {false, true}) {
        server.setAnswer(trans::kCmdCheckTicketStatus, scripted);
        CTQPCommClass workstationSide("127.0.0.1", server.port());
        // Starts as the opposite of the expected answer, so a call that leaves it untouched fails
        // the check.
        bool status = !scripted;
        EXPECT_EQ(workstationSide.checkTicketStatus("T5", status), 0);
        EXPECT_EQ(status, scripted);
    }
    // Index 1 is the second arrival, the one answered with true.
    const auto arrived = server.waitFor<tqpserver::TicketStatusArrival>(trans::kCmdCheckTicketStatus, 1);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->ticketId, "T5");
    EXPECT_TRUE(arrived->answered);
}

// A failed query ends with the status true and the result 2, so the status alone cannot tell a
// confirmed ticket from a missing answer. The reply has to be record 1: a 0 sent as record 2
// counts as no reply.
TEST(TicketStatus, AnyNonZeroReplyIsTrueAndNoReplyKeepsTrue)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        int result;
        bool status;
    };
    const Case cases[] = {
        {"reply 2", commtest::rawBatch({commtest::Bytes().u8(2).record(1)}), 0, true},
        {"reply 0", commtest::rawBatch({commtest::Bytes().u8(0).record(1)}), 0, false},
        {"no reply record", commtest::rawBatch({commtest::Bytes().u8(0).record(2)}), 2, true},
        {"closed without reply", {}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commtest::OnePeer peer(c.reply);
        CTQPCommClass workstation("127.0.0.1", peer.port());
        // Starting from false shows that the call itself sets true when no reply comes.
        bool status = false;
        EXPECT_EQ(workstation.checkTicketStatus("T", status), c.result);
        EXPECT_EQ(status, c.status);
        // The request is checked in the failing cases too, since the ticket id goes out before the
        // reply is read.
        EXPECT_EQ(pushrawtest::payloadOf(peer.request(), 1), commtest::Bytes().str("T").data);
    }
}

} // namespace
