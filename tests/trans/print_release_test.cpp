// Print release and job-state commands (3, 4, 5, 11, 12, 45, 60) over
// loopback: pushes from the test server to a workstation listener, reports
// from the workstation to the test server, and the bytes of the records.
#include "tests/trans/OnePeer.h"
#include "tests/trans/Workstation.h"

#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace {

using pushtest::Workstation;
using trans::CTQPCommClass;
using trans::CTQPMessage;

// Each field holds a different value, so two fields swapped on the way make the equality checks of
// the push tests fail. The negative -8 and -11 and the characters outside ASCII bring sign and
// text conversion into the same comparison. FieldsTravelInTheirWireOrder repeats these literals
// one by one, so a value changed here has to be changed there too.
CFollowPrintData sampleFollowPrintData()
{
    CFollowPrintData data;
    data.printerName = L"Printer \u00e9";
    data.text2 = L"two";
    data.text3 = L"three";
    data.printerId = "printer-1";
    data.queueId = "queue-1";
    data.printerIp = L"192.0.2.10";
    data.text7 = L"seven";
    data.value8 = -8;
    data.text9 = L"nine";
    data.text10 = L"ten";
    data.value11 = -11;
    data.text12 = "twelve";
    data.text13 = L"thirteen \U0001F600";
    return data;
}

// Payload of record 1 of a request batch captured by a raw peer.
std::vector<uint8_t> payloadOfRecord1(const std::vector<uint8_t>& batch)
{
    for (const auto& record : commtest::recordsOf(batch)) {
        // A record starts with its number in one byte and its length in four, low byte first, and
        // the length counts these five bytes too. For 01 06 00 00 00 01 the number is 1, the
        // length is 6, and cutting off five bytes leaves the payload 01.
        if (record[0] == 1)
            return std::vector<uint8_t>(record.begin() + 5, record.end());
    }
    // A batch without record 1 and a record 1 without payload both end up as an empty vector. The
    // callers compare against non-empty bytes, so either case shows as a mismatch.
    return {};
}

// Takes ints so that hex numbers and character literals can stand in one list. Each value is cut
// to its low eight bits, so entries should stay within 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int value : values)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

// A raw request batch (record 0 with command and version, and record 1) sent
// to the workstation; the connection stays open for the answer.
transtest::Fd pushRaw(uint16_t port, uint16_t command, uint16_t version,
                      const std::function<void(CTQPMessage&)>& fill, bool withRecord1 = true)
{
    auto head = trans::createSeqMessage(command, version);
    // Record 1 is built even when it is not going to be sent, so a caller passes a usable fill in
    // both cases, such as the empty lambda in MissingRecordGivesOne.
    auto record = CTQPCommClass::buildRecord(1, fill);
    // The list only borrows the two messages. head and record keep ownership and live until the
    // function returns, which is after the bytes have been written.
    std::vector<const CTQPMessage*> records{head.get()};
    if (withRecord1)
        records.push_back(record.get());
    // The raw push needs no thread of its own: the kernel can complete a loopback connection and
    // buffer a small batch before anyone accepts it. The tests therefore call pushRaw first and
    // workstation.accept() afterwards.
    transtest::Fd fd = transtest::connectTo(port);
    transtest::writeAll(fd.get(), commtest::batchBytes(records));
    return fd;
}

// Gives a test both ends of a push: a running test server and a workstation listener that the
// server already knows as its target. Tests that need a malformed or foreign request use pushRaw
// with a Workstation of their own instead.
class ServerAndWorkstation : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.start();
        // The listener exists by now because members are constructed before SetUp runs, so its
        // port can be handed to the server here.
        server.setWorkstation("127.0.0.1", workstation.port());
    }

    // Declared before the server, so it is constructed first and destroyed last; the listener
    // outlives the server that pushes to it.
    Workstation workstation;
    tqpserver::TestServer server;
};

// ---- command 3 ----

TEST_F(ServerAndWorkstation, PrintCommenceYieldsTheEightValuesAndTheAnswerArrives)
{
    tqpserver::PrintCommenceOrder order;
    order.printerAddress = "P";
    order.queueId = "Q";
    order.lprQueueName = "R";
    order.ticketId = "S";
    order.printerPort = 515;
    order.userName = L"J\u00fcrgen";
    order.field7 = -77;
    order.documentName = L"Report \U0001F600.pdf";
    // The push waits for the workstation's answer, so it runs on its own thread; called directly
    // it would block before accept() below is reached. The lambda borrows order and server. If an
    // ASSERT leaves the test early, the future's destructor waits for the push to end, so both
    // references stay valid until then.
    auto push = std::async(std::launch::async, [&] { return tqpserver::pushPrintCommence(server, order); });

    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 3);
    std::string address, lprQueue, ticket, queue;
    unsigned short port = 0;
    std::wstring user, document;
    int field7 = 0;
    // The out parameters do not follow the order of PrintCommenceOrder: the LPR queue comes second
    // and the queue id fifth. Four of them are plain strings, so a swapped pair still compiles and
    // only the single-letter values below reveal it.
    EXPECT_EQ(connection->getPrintCommence(address, lprQueue, port, ticket, queue, user, document, field7), 0);
    EXPECT_EQ(address, "P");
    EXPECT_EQ(queue, "Q");
    EXPECT_EQ(lprQueue, "R");
    EXPECT_EQ(ticket, "S");
    EXPECT_EQ(port, 515);
    EXPECT_EQ(user, L"J\u00fcrgen");
    EXPECT_EQ(document, L"Report \U0001F600.pdf");
    EXPECT_EQ(field7, -77);
    // The 0 returned here only says that the answer was sent. The 7 is the answer itself and comes
    // out at the other end as outcome.answer, apart from outcome.result.
    EXPECT_EQ(connection->getPrintCommenceSendResult(trans::SendJobResult(7)), 0);

    // Has to come after the answer was sent, because get() blocks until the push thread has
    // received it.
    const tqpserver::PushOutcome outcome = push.get();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.answer, 7);
}

TEST(PrintCommence, UpperAndLowerChangeOnlyTheTicketLetters)
{
    struct Case {
        bool upper;
        std::string sent;
        std::string arrives;
    };
    // Digits and the hyphen must pass through unchanged in both directions: "ab12cd-x9" becomes
    // "AB12CD-X9" and the reverse. Names such as "QueueA" and "PrinterB" mix upper and lower case,
    // so converting more than the ticket would show in the checks.
    for (const Case& c : {Case{true, "ab12cd-x9", "AB12CD-X9"}, Case{false, "AB12CD-X9", "ab12cd-x9"}}) {
        Workstation workstation;
        auto push = std::async(std::launch::async, [&] {
            CTQPCommClass server;
            short answer = 0;
            int error = 0;
            // The senders take the queue before the printer, while getPrintCommence hands out the
            // printer address first. The two names differ so that the checks below can tell them
            // apart.
            return c.upper ? server.sendPrintCommenceUpper("127.0.0.1", workstation.port(), "QueueA", "PrinterB",
                                                           "LprC", 9100, c.sent, L"User", 1, L"Doc", answer, error)
                           : server.sendPrintCommenceLower("127.0.0.1", workstation.port(), "QueueA", "PrinterB",
                                                           "LprC", 9100, c.sent, L"User", 1, L"Doc", answer, error);
        });
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        std::string address, lprQueue, ticket, queue;
        unsigned short port = 0;
        std::wstring user, document;
        int field7 = 0;
        ASSERT_EQ(connection->getPrintCommence(address, lprQueue, port, ticket, queue, user, document, field7), 0);
        EXPECT_EQ(ticket, c.arrives);
        EXPECT_EQ(queue, "QueueA");
        EXPECT_EQ(address, "PrinterB");
        EXPECT_EQ(lprQueue, "LprC");
        // The sender is still waiting for this answer, and push.get() on the next line depends on
        // it.
        connection->getPrintCommenceSendResult(trans::SendJobResult(0));
        EXPECT_EQ(push.get(), 0);
    }
}

TEST(PrintCommence, MissingAnswerGivesOneAndNoConnectionGivesTwo)
{
    commtest::OnePeer silent; // reads the request, closes without an answer
    CTQPCommClass server;
    short answer = 42;
    // Starts at -1, so the 0 checked at the end must have been written by one of the sends.
    int error = -1;
    EXPECT_EQ(server.sendPrintCommence("127.0.0.1", silent.port(), "Q", "P", "R", 9100, "S", L"U", 0, L"D", answer,
                                       error),
              1);
    // A lost answer leaves the caller's value alone, so only the return value 1 tells that 42 is
    // not an answer from the workstation.
    EXPECT_EQ(answer, 42);

    commtest::ClosedPort closed;
    EXPECT_EQ(server.sendPrintCommence("127.0.0.1", closed.port(), "Q", "P", "R", 9100, "S", L"U", 0, L"D", answer,
                                       error),
              2);
    EXPECT_EQ(error, 0); // WSAGetLastError: only EAGAIN is passed on
}

// ---- pushes of another version or without a record ----

TEST(PushedJobCommands, AnotherVersionLeavesTheOutParametersUntouched)
{
    for (uint16_t command : {3, 12}) {
        SCOPED_TRACE(command);
        Workstation workstation;
        // Version 2 is the only reason for refusal tested here: record 1 is present in both
        // rounds, so the result 2 does not come from a missing record.
        transtest::Fd peer = pushRaw(workstation.port(), command, 2, [](CTQPMessage& r) {
            for (int i = 0; i < 4; ++i)
                r.addString(std::string("x"));
            r.addShort(1);
        });
        auto connection = workstation.accept();
        ASSERT_TRUE(connection);
        std::string address = "a", lprQueue = "l", ticket = "t", queue = "q";
        unsigned short port = 9;
        std::wstring user = L"u", document = L"d";
        int field7 = 5;
        if (command == 3) {
            EXPECT_EQ(connection->getPrintCommence(address, lprQueue, port, ticket, queue, user, document, field7),
                      2);
            // After the getter has refused the version, the answer call on the same connection
            // gives 2 as well.
            EXPECT_EQ(connection->getPrintCommenceSendResult(trans::SendJobResult(7)), 2);
        } else {
            CFollowPrintData data;
            data.printerId = "kept";
            // The caller's structure is left alone too, although a pointer to it was passed.
            EXPECT_EQ(connection->getDeleteJob(ticket, &data), 2);
            EXPECT_EQ(data.printerId, "kept");
        }
        // In the round for command 12 only ticket was handed to a getter; address, port and field7
        // say something about the round for command 3.
        EXPECT_EQ(address, "a");
        EXPECT_EQ(ticket, "t");
        EXPECT_EQ(port, 9);
        EXPECT_EQ(field7, 5);
    }
}

TEST(PushedJobCommands, ShortRecordGivesTwoAndHandsOutNothing)
{
    Workstation workstation;
    // The version is supported, but the record ends after two strings where eight values are due.
    transtest::Fd peer = pushRaw(workstation.port(), 3, 1, [](CTQPMessage& r) {
        r.addString(std::string("P"));
        r.addString(std::string("Q"));
    });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    std::string address = "a", lprQueue, ticket, queue;
    unsigned short port = 0;
    std::wstring user, document;
    int field7 = 0;
    EXPECT_EQ(connection->getPrintCommence(address, lprQueue, port, ticket, queue, user, document, field7), 2);
    // The strings that did arrive were readable, yet address keeps its old value. The getter hands
    // values out only once the whole record has been read, so a caller does not see a half-filled
    // set.
    EXPECT_EQ(address, "a");
}

// ---- commands 4, 5, 11 ----

TEST_F(ServerAndWorkstation, PrintingCommencedFinishedAndHeartBeatReachTheServer)
{
    // One client object makes the three sends in a row; a finished send leaves it ready for the
    // next one.
    CTQPCommClass client("127.0.0.1", server.port());
    EXPECT_EQ(client.sendPrintingCommenced("ticket-4", trans::SendJobResult(8)), 0);
    EXPECT_EQ(client.sendPrintingFinished("ticket-5", 4321, trans::SendJobResult(4)), 0);
    // 70000 does not fit into 16 bits. A field cut to that width would arrive as 4464, so the
    // check below also fixes the width of the value.
    EXPECT_EQ(client.sendHeartBeat("ticket-11", 70000, -3), 0);

    // These reports get no answer: the sends return 0 against a peer that stays silent as well. A
    // returned send therefore does not prove that the server has handled the report, and the test
    // waits for the arrival.
    auto commenced = server.waitFor<tqpserver::PrintingCommencedArrival>(tqpserver::kCmdPrintingCommenced);
    ASSERT_TRUE(commenced);
    EXPECT_EQ(commenced->ticketId, "ticket-4");
    EXPECT_EQ(commenced->result, 8);

    auto finished = server.waitFor<tqpserver::PrintingFinishedArrival>(tqpserver::kCmdPrintingFinished);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->ticketId, "ticket-5");
    EXPECT_EQ(finished->value, 4321);
    EXPECT_EQ(finished->result, 4);
    EXPECT_EQ(finished->peer, "127.0.0.1");

    auto heartBeat = server.waitFor<tqpserver::HeartBeatArrival>(tqpserver::kCmdHeartBeat);
    ASSERT_TRUE(heartBeat);
    EXPECT_EQ(heartBeat->ticketId, "ticket-11");
    EXPECT_EQ(heartBeat->value, 70000u);
    EXPECT_EQ(heartBeat->value2, -3);
}

TEST(JobStateReports, ResultByteGoesBeforeTheTicketInFourAndAfterTheValueInFive)
{
    {
        commtest::OnePeer peer;
        CTQPCommClass client("127.0.0.1", peer.port());
        EXPECT_EQ(client.sendPrintingCommenced("T1", trans::SendJobResult(3)), 0);
        const auto batch = peer.request();
        const auto records = commtest::recordsOf(batch);
        ASSERT_EQ(records.size(), 2u);
        // Record 0 read byte by byte: number 0, length 9 in four bytes (five of header and four of
        // content), version 1 and command 4, both as 16-bit numbers with the low byte first.
        EXPECT_EQ(records[0], bytes({0x00, 0x09, 0, 0, 0, 0x01, 0x00, 0x04, 0x00}));
        // Result 3 comes first, then the ticket as a 16-bit length of 2 and its two characters.
        EXPECT_EQ(payloadOfRecord1(batch), bytes({0x03, 0x02, 0x00, 'T', '1'}));
    }
    {
        commtest::OnePeer peer;
        CTQPCommClass client("127.0.0.1", peer.port());
        EXPECT_EQ(client.sendPrintingFinished("T1", 0x0102, trans::SendJobResult(3)), 0);
        // The order differs from command 4: ticket, then 0x0102 as 02 01, then the result byte. A
        // parser for one command cannot be reused for the other.
        EXPECT_EQ(payloadOfRecord1(peer.request()), bytes({0x02, 0x00, 'T', '1', 0x02, 0x01, 0x03}));
    }
    {
        commtest::OnePeer peer;
        CTQPCommClass client("127.0.0.1", peer.port());
        EXPECT_EQ(client.sendHeartBeat("T1", 0x01020304, -2), 0);
        // The first number takes four bytes and the second two, low byte first: 0x01020304 goes
        // out as 04 03 02 01, and -2 is 0xFFFE and goes out as FE FF.
        EXPECT_EQ(payloadOfRecord1(peer.request()),
                  bytes({0x02, 0x00, 'T', '1', 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF}));
    }
}

TEST(JobStateReports, UnreachableServer)
{
    commtest::ClosedPort closed;
    CTQPCommClass client("127.0.0.1", closed.port());
    // The heartbeat reports a failed connection with 1 and the other two with 2, so a caller
    // cannot test all three for the same code. Comparing with 0 works for each.
    EXPECT_EQ(client.sendHeartBeat("ticket", 0, 0), 1);
    EXPECT_EQ(client.sendPrintingCommenced("ticket", trans::SendJobResult(0)), 2);
    EXPECT_EQ(client.sendPrintingFinished("ticket", 0, trans::SendJobResult(4)), 2);
}

TEST(JobStateReports, ServerParsersRefuseAnotherVersion)
{
    // Version 0 of command 4, version 2 of command 11: "Protocol not supported"
    // reaches the test server's handler, which records the refusal.
    tqpserver::TestServer server;
    server.start();
    for (const auto& [command, version] : {std::pair<uint16_t, uint16_t>{4, 0}, {11, 2}}) {
        transtest::Fd peer = pushRaw(server.port(), command, version, [](CTQPMessage& r) {
            r.addChar(1);
            r.addString(std::string("T"));
            r.addInteger(1);
        });
        // Uses waitForArrival and not the typed waitFor, because a refused request is recorded
        // without a parsed value: parseResult is -1 and value stays empty.
        auto arrival = server.waitForArrival(command);
        ASSERT_TRUE(arrival);
        EXPECT_EQ(arrival->parseResult, -1);
        EXPECT_FALSE(arrival->value.has_value());
    }
}

// ---- command 12 ----

TEST_F(ServerAndWorkstation, DeleteJobCarriesFollowPrintDataAndTheAnswer)
{
    const CFollowPrintData sent = sampleFollowPrintData();
    // Command 12 is answered, so the push again needs its own thread. sent is declared before the
    // future and therefore outlives it.
    auto push = std::async(std::launch::async, [&] { return tqpserver::pushDeleteJob(server, "job-12", sent); });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 12);
    std::string ticket;
    CFollowPrintData received;
    // Passing a pointer is what asks for the follow-print data; the next test leaves it out.
    EXPECT_EQ(connection->getDeleteJob(ticket, &received), 0);
    EXPECT_EQ(ticket, "job-12");
    EXPECT_EQ(received, sent);
    EXPECT_EQ(connection->getDeleteJobSendResult(5), 0);
    const tqpserver::PushOutcome outcome = push.get();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.answer, 5);
}

TEST_F(ServerAndWorkstation, DeleteJobWithoutFollowPrintDataReadsOnlyTheTicket)
{
    auto push = std::async(std::launch::async,
                           [&] { return tqpserver::pushDeleteJob(server, "job-x", sampleFollowPrintData()); });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    std::string ticket;
    // The record does carry follow-print data here. Leaving that part unread is allowed and does
    // not disturb the answer sent on the same connection.
    EXPECT_EQ(connection->getDeleteJob(ticket), 0);
    EXPECT_EQ(ticket, "job-x");
    EXPECT_EQ(connection->getDeleteJobSendResult(0), 0);
    EXPECT_EQ(push.get().result, 0);
}

TEST(DeleteJob, PresenceFlagZeroYieldsOnlyTheTicket)
{
    Workstation workstation;
    // A byte after the ticket tells whether follow-print data comes next. With 0 the record ends
    // there, and the getter succeeds without touching the structure that was passed.
    transtest::Fd peer = pushRaw(workstation.port(), 12, 1, [](CTQPMessage& r) {
        r.addString(std::string("job-7"));
        r.addChar(0);
    });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    std::string ticket;
    CFollowPrintData data;
    data.printerId = "untouched";
    EXPECT_EQ(connection->getDeleteJob(ticket, &data), 0);
    EXPECT_EQ(ticket, "job-7");
    EXPECT_EQ(data.printerId, "untouched");
    EXPECT_EQ(connection->getDeleteJobSendResult(1), 0);

    // The answer: one batch holding only record 1 with the byte.
    const auto answer = commtest::readBatch(peer.get());
    const auto records = commtest::recordsOf(answer);
    ASSERT_EQ(records.size(), 1u);
    // The answer has no record 0 with command and version. Its length 6 is the five header bytes
    // plus the one result byte.
    EXPECT_EQ(records[0], bytes({0x01, 0x06, 0, 0, 0, 0x01}));
}

TEST(DeleteJob, EmptyTicketReturnsOneWithoutConnecting)
{
    uint16_t port = 0;
    transtest::Fd listening = commtest::listenLoopback(port);
    CTQPCommClass server;
    char answer = 'k';
    // An empty ticket is refused before the network is used, so this 1 means that nothing was
    // sent, whereas a lost answer gives 2 in the next test.
    EXPECT_EQ(server.sendJobDelete("127.0.0.1", port, "", sampleFollowPrintData(), answer), 1);
    EXPECT_EQ(answer, 'k');
    pollfd entry{listening.get(), POLLIN, 0};
    // A connection waiting in the backlog would make the listening socket readable and poll would
    // return 1. The timeout 0 makes it report the state at once without waiting.
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "a connection was made";
}

TEST(DeleteJob, MissingAnswerGivesTwo)
{
    commtest::OnePeer silent;
    CTQPCommClass server;
    char answer = 'k';
    // A lost answer gives 2 here but 1 in sendPrintCommence, so the codes of the two senders must
    // not be mixed up.
    EXPECT_EQ(server.sendJobDelete("127.0.0.1", silent.port(), "job", CFollowPrintData(), answer), 2);
    EXPECT_EQ(answer, 'k');
}

// ---- commands 45 and 60 ----

TEST_F(ServerAndWorkstation, TicketTimeEstimateArrives)
{
    // Command 45 expects no answer. The push is complete with 0 before the workstation accepts, so
    // it can run on the test's own thread, unlike commands 3 and 12.
    EXPECT_EQ(tqpserver::pushTicketTimeEstimate(server, "ticket-45", trans::PrintEstimateType(2), 90).result, 0);
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 45);
    transtest::StatusLog log;
    std::string ticket;
    trans::PrintEstimateType type{};
    unsigned int seconds = 0;
    EXPECT_EQ(connection->getTicketTimeEstimate(ticket, type, seconds, log.callback()), 0);
    EXPECT_EQ(ticket, "ticket-45");
    EXPECT_EQ(type, trans::PrintEstimateType(2));
    EXPECT_EQ(seconds, 90u);
    EXPECT_TRUE(log.entries.empty());
}

TEST(TicketTimeEstimate, AnotherVersionIsReportedAndReadsNothing)
{
    Workstation workstation;
    transtest::Fd peer = pushRaw(workstation.port(), 45, 2, [](CTQPMessage& r) {
        r.addString(std::string("T"));
        r.addShort(1);
        r.addInteger(60);
    });
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    transtest::StatusLog log;
    std::string ticket = "before";
    trans::PrintEstimateType type{};
    unsigned int seconds = 7;
    // A foreign version still returns 0. A caller who looks only at the return value takes the old
    // ticket and seconds for fresh data; the difference shows in the callback's entry and in the
    // values that did not change.
    EXPECT_EQ(connection->getTicketTimeEstimate(ticket, type, seconds, log.callback()), 0);
    EXPECT_EQ(ticket, "before");
    EXPECT_EQ(seconds, 7u);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "CTQPCommClass::getTicketTimeEstimate invalid protocol version");
    EXPECT_EQ(log.entries[0].level, 3);
    // The refusal also closes the connection, so nothing more can be read from it or answered on
    // it.
    EXPECT_EQ(connection->getClientIp(), "error") << "the connection is released";
}

TEST(TicketTimeEstimate, MissingRecordGivesOne)
{
    Workstation workstation;
    // The final false leaves record 1 out. The version is the supported one, so the getter gets
    // past the version check and fails on the missing record, with 1 and level 2 where a foreign
    // version gives 0 and level 3.
    transtest::Fd peer = pushRaw(workstation.port(), 45, 1, [](CTQPMessage&) {}, false);
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    transtest::StatusLog log;
    std::string ticket;
    trans::PrintEstimateType type{};
    unsigned int seconds = 0;
    EXPECT_EQ(connection->getTicketTimeEstimate(ticket, type, seconds, log.callback()), 1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "CTQPCommClass::getTicketTimeEstimate get message failed");
    EXPECT_EQ(log.entries[0].level, 2);
}

TEST_F(ServerAndWorkstation, FollowPrintDataArrives)
{
    const CFollowPrintData sent = sampleFollowPrintData();
    // Like command 45, this push is not answered and needs no thread.
    EXPECT_EQ(tqpserver::pushFollowPrintData(server, sent).result, 0);
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 60);
    CFollowPrintData received;
    EXPECT_EQ(connection->getCFollowPrintData(&received), 0);
    EXPECT_EQ(received, sent);
}

TEST(FollowPrintData, FieldsTravelInTheirWireOrder)
{
    const CFollowPrintData data = sampleFollowPrintData();
    CTQPMessage record;
    record.createMessage(static_cast<uint32_t>(data.getSize()));
    trans::writeFollowPrintData(record, data);
    record.messageStore();
    CTQPMessage read;
    read.copyCreateMessage(record.getMessageBuffer(), record.getMessageLen());
    // The order on the wire is not the numbering of the fields: text7 goes before text3, and
    // text10 before text9. A reader goes by position alone, so moving one field in the writer
    // shifts everything after it for the peer.
    EXPECT_EQ(read.getString(), "printer-1");
    EXPECT_EQ(read.getWString(), L"192.0.2.10");
    EXPECT_EQ(read.getWString(), L"two");
    EXPECT_EQ(read.getWString(), L"seven");
    EXPECT_EQ(read.getWString(), L"three");
    EXPECT_EQ(read.getWString(), L"Printer \u00e9");
    EXPECT_EQ(read.getsShort(), -8);
    EXPECT_EQ(read.getString(), "queue-1");
    EXPECT_EQ(read.getWString(), L"ten");
    EXPECT_EQ(read.getWString(), L"nine");
    EXPECT_EQ(read.getsInteger(), -11);
    EXPECT_EQ(read.getString(), "twelve");
    EXPECT_EQ(read.getWString(), L"thirteen \U0001F600");
    // One more read past the thirteenth field throws, which proves that nothing follows it.
    EXPECT_THROW(read.getChar(), const char*);
}

TEST(FollowPrintData, SizeCountsNarrowBytesTwiceTheWideCharactersAndFourteen)
{
    CFollowPrintData data;
    // An object with all strings empty already counts 14, the fixed part that is added to the
    // text.
    EXPECT_EQ(data.getSize(), 14u);
    data.printerId = "abc";   // 3
    data.text12 = "de";       // 2
    data.printerName = L"xy"; // 2 x 2
    data.text13 = L"z";       // 2 x 1
    // Adds up to 25. A wide string counts two bytes for each character, so "xy" gives 4 and "z"
    // gives 2, while the narrow "abc" and "de" count 3 and 2.
    EXPECT_EQ(data.getSize(), 3u + 2 + 4 + 2 + 14);
}

} // namespace
