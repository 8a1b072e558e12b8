// Inventory (15), inventory print job (53), migration (13, 20, 21) and printer
// actions (22) over loopback: the workstation half against the test server,
// raw peers for the bytes and for older versions of the server half.
#include "tests/trans/OnePeer.h"
#include "tests/trans/ServerAndWorkstation.h"

#include "tests/support/tqpserver/InventoryHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>

namespace {

using pushrawtest::CTQPCommClass;
using pushrawtest::CTQPMessage;

// Fixture for the tests that run the real client against a test server. The server is a member, so
// every test gets its own, and no arrivals or prepared answers carry over from one test to the
// next.
class Server : public ::testing::Test {
protected:
    // The server has to be started before a test body asks for its port, so this runs in SetUp and
    // not in the tests.
    void SetUp() override { server.start(); }
    // Builds a new client on each call and reads the port at that moment. A test that sends an
    // inventory must keep the returned object, because the header and the printers are collected
    // in it over several calls.
    CTQPCommClass workstation() { return CTQPCommClass("127.0.0.1", server.port()); }

    tqpserver::TestServer server;
};

// Gives the fields distinct contents, so that two fields swapped on the way show up in a
// comparison. The tag goes into text1 and text11 alone; printers made with two different tags
// agree in the rest.
trans::CTQPInventoryItem printer(const std::string& tag)
{
    trans::CTQPInventoryItem p;
    p.text1 = tag + "-1";
    // Fills the nine wide texts with a number one above their zero-based place plus one: wide[0]
    // is "w2" and wide[8] is "w10", each ending in a non-ASCII letter so that a lossy narrowing
    // would be noticed.
    for (size_t i = 0; i < 9; ++i)
        p.wide[i] = L"w" + std::to_wstring(i + 2) + L"\u00e9";
    p.text11 = tag + "-11";
    // U+1F600 lies outside the 16-bit range, so in UTF-16 it takes a surrogate pair, and the
    // length in units differs from the number of characters.
    p.text12 = L"twelve \U0001F600";
    // Above 32767 on purpose: read back as a signed 16-bit number it would turn into -536.
    p.number13 = 65000;
    p.text14 = L"fourteen";
    p.value15 = 0xA5;
    return p;
}

void createSampleInventory(CTQPCommClass& workstation)
{
    // The fourth argument, -4, is not part of what command 15 sends; the expected header bytes
    // below have no place for it. 4000000000 is beyond the signed 32-bit range and so checks that
    // the number stays unsigned.
    workstation.createInventory(L"t1", L"t2", L"t3", -4, 4000000000u, 6, 7, 8, 9, L"t4", 0x11);
}

// The wire form of the sample header with `count` printers.
std::vector<uint8_t> sampleHeaderBytes(uint16_t count)
{
    // The texts do not follow the argument order of createInventory: the first one, t1, goes last.
    // The printer count closes the record, and the printers themselves follow in batches of their
    // own.
    return commtest::Bytes()
        .wstr("t2").wstr("t3").wstr("t4").wstr("t1")
        .u32(4000000000u).u32(6).u16(7).u16(8).u16(9).u8(0x11).u16(count)
        .data;
}

std::vector<uint8_t> acknowledgement()
{
    // An acknowledgement is a batch with a single record whose payload is one zero byte. The
    // client waits for one after the header and one after each printer.
    return commtest::rawBatch({commtest::Bytes().u8(0).record(1)});
}

// ---- 15 ----

TEST(Inventory, EmptyInventorySendsCountZeroAndWaitsForOneAcknowledgement)
{
    // The reply is handed over before the client connects, since sendInventory does not return 0
    // until it has read it.
    commtest::OnePeer peer(acknowledgement());
    CTQPCommClass workstation("127.0.0.1", peer.port());
    createSampleInventory(workstation);
    EXPECT_EQ(workstation.sendInventory(), 0);
    const std::vector<uint8_t> batch = peer.request();
    // The head record carries the version first and the command second, here version 3 of command
    // 15.
    EXPECT_EQ(pushrawtest::payloadOf(batch, 0), commtest::Bytes().u16(3).u16(15).data);
    EXPECT_EQ(pushrawtest::payloadOf(batch, 1), sampleHeaderBytes(0));
}

TEST_F(Server, InventoryPrintersArriveWithAllFieldsAndAnEarlierListIsDropped)
{
    CTQPCommClass ws = workstation();
    createSampleInventory(ws);
    // This printer belongs to the list that the next call throws away. If it survived, the server
    // would report three printers instead of two.
    ws.addInventoryPrinter(printer("old"));
    createSampleInventory(ws); // starts again from an empty list
    ws.addInventoryPrinter(printer("a"));
    ws.addInventoryPrinter(printer("b"));
    EXPECT_EQ(ws.sendInventory(), 0);

    // The arrival is fetched from the server by command number. The return value of sendInventory
    // tells about the acknowledgements and says nothing about the contents that were read.
    const auto arrived = server.waitFor<tqpserver::InventoryArrival>(trans::kCmdInventory);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->complete);
    EXPECT_EQ(arrived->version, 3);
    EXPECT_EQ(arrived->header.text1, L"t1");
    EXPECT_EQ(arrived->header.text2, L"t2");
    EXPECT_EQ(arrived->header.text3, L"t3");
    EXPECT_EQ(arrived->header.text4, L"t4");
    EXPECT_EQ(arrived->header.number1, 4000000000u);
    EXPECT_EQ(arrived->header.number2, 6u);
    EXPECT_EQ(arrived->header.shorts[0], 7);
    EXPECT_EQ(arrived->header.shorts[2], 9);
    EXPECT_EQ(arrived->header.flag, 0x11);
    ASSERT_EQ(arrived->printers.size(), 2u);
    // Comparing whole printers covers every field that the equality operator looks at, and using
    // the index also checks that the order of adding is kept.
    EXPECT_TRUE(arrived->printers[0] == printer("a"));
    EXPECT_TRUE(arrived->printers[1] == printer("b"));
}

// Plays the server by hand: it acknowledges the header and the first printer, reads the second
// printer and then closes. The client reports 2 although all its data was delivered, so a result
// of 2 does not mean that the server received nothing.
TEST(Inventory, MissingAcknowledgementOfTheSecondPrinterGivesTwoAfterItWasSent)
{
    uint16_t port = 0;
    // The socket listens before the thread and the client start, so the client cannot be refused
    // merely because the thread is not yet running.
    transtest::Fd listening = commtest::listenLoopback(port);
    // The peer needs its own thread because sendInventory blocks after each batch until the
    // acknowledgement comes. The lambda borrows `listening` by reference, which is sound as long
    // as the future is finished before the socket goes; being declared later, the future is also
    // destroyed first.
    auto batches = std::async(std::launch::async, [&] {
        transtest::Fd peer(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::vector<std::vector<uint8_t>> read;
        for (int i = 0; i < 3; ++i) {
            read.push_back(commtest::readBatch(peer.get()));
            // Rounds 0 and 1 are the header and printer "a". Round 2 is printer "b" and stays
            // unanswered.
            if (i < 2)
                transtest::writeAll(peer.get(), acknowledgement());
        }
        return read; // closes without the third acknowledgement
    });
    CTQPCommClass ws("127.0.0.1", port);
    createSampleInventory(ws);
    ws.addInventoryPrinter(printer("a"));
    ws.addInventoryPrinter(printer("b"));
    EXPECT_EQ(ws.sendInventory(), 2);
    // get() waits for the thread to end and hands over its batches, so the checks below do not
    // race with the reading.
    const auto read = batches.get();
    ASSERT_EQ(read.size(), 3u);
    trans::CInventoryPrinter second;
    const std::vector<uint8_t> payload = pushrawtest::payloadOf(read[2], 1);
    ASSERT_FALSE(payload.empty());
    // The payload is wrapped into a record again, because readInventoryPrinter parses a record and
    // not bare bytes.
    auto record = commtest::recordFrom(commtest::Bytes{payload}.record(1));
    trans::readInventoryPrinter(*record, second);
    EXPECT_TRUE(second == printer("b"));
    EXPECT_TRUE(read[2].size() > 9 && read[2][0] == 1); // one record, no header record
}

TEST(Inventory, MorePrintersThanTheCountCarriesAreRefusedBeforeAnythingIsSent)
{
    uint16_t port = 0;
    transtest::Fd listening = commtest::listenLoopback(port);
    CTQPCommClass ws("127.0.0.1", port);
    createSampleInventory(ws);
    const trans::CTQPInventoryItem item = printer("x");
    // The condition is `<=`, so the list ends up exactly one printer above the limit.
    for (size_t i = 0; i <= trans::kMaxInventoryPrinters; ++i)
        ws.addInventoryPrinter(item);
    // This is the same 2 that a failed connection gives, so the value alone does not show why
    // sending stopped. The check on the listening socket settles it.
    EXPECT_EQ(ws.sendInventory(), 2);
    // Nobody accepts on this socket, so a connection attempt would still be waiting in its queue.
    // An empty queue shows that the list was refused before connecting.
    EXPECT_FALSE(pushrawtest::connectionPending(listening.get()));
}

TEST(Inventory, NoConnectionGivesTwo)
{
    commtest::ClosedPort closed;
    CTQPCommClass ws("127.0.0.1", closed.port());
    createSampleInventory(ws);
    EXPECT_EQ(ws.sendInventory(), 2);
}

TEST(Inventory, ServerHalfReadsOlderVersionsWithoutAcknowledging)
{
    // The client half sends version 3, so these two layouts are put together by hand. Version 2
    // adds one byte to version 1, and neither of them is acknowledged.
    for (uint16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        commtest::Pushed pushed;
        std::vector<uint8_t> bytes = pushrawtest::requestBatch(trans::kCmdInventory, version, [&](CTQPMessage& r) {
            for (const wchar_t* text : {L"t2", L"t3", L"t4", L"t1"})
                r.addWString(std::wstring(text));
            r.addInteger(1);
            r.addInteger(2);
            r.addShort(3);
            r.addShort(4);
            r.addShort(5);
            // The byte sits in front of the count, so the reader must decide by version. Read as
            // version 2, a version 1 header would give the low byte of its count as the flag and
            // shift everything after it.
            if (version >= 2)
                r.addChar(0x22);
            r.addShort(1);
        });
        // The printer travels in a separate batch in the older versions too. Both batches can be
        // written in one go here, because the sender has no acknowledgement to wait for between
        // them.
        const std::vector<uint8_t> printerBatch =
            pushrawtest::recordBatch([](CTQPMessage& r) { trans::writeInventoryPrinter(r, printer("v")); });
        bytes.insert(bytes.end(), printerBatch.begin(), printerBatch.end());
        auto connection = pushed.accept(bytes);
        ASSERT_TRUE(connection);
        std::wstring t1, t2, t3, t4;
        // The header does not carry this value. 42 is a marker which must still be there after the
        // call, showing that the reader leaves the parameter alone.
        short kept = 42;
        unsigned n1 = 0, n2 = 0;
        unsigned short s1 = 0, s2 = 0, s3 = 0;
        std::vector<trans::CInventoryPrinter> printers;
        uint8_t flag = 0;
        char readVersion = 0;
        EXPECT_TRUE(connection->getInventoryData(t1, t2, t3, kept, n1, n2, s1, s2, s3, t4, printers, flag,
                                                 readVersion));
        EXPECT_EQ(readVersion, version);
        EXPECT_EQ(t1, L"t1");
        EXPECT_EQ(t4, L"t4");
        EXPECT_EQ(kept, 42);
        EXPECT_EQ(s3, 5);
        // Version 1 has no flag byte, so the result stays at the 0 it was set to before the call.
        EXPECT_EQ(flag, version >= 2 ? 0x22 : 0);
        ASSERT_EQ(printers.size(), 1u);
        EXPECT_TRUE(printers[0] == printer("v"));
        // The server half has to close first; readToEnd on the client side waits for the end of
        // the stream. Any acknowledgement written earlier would come out before that end.
        connection.reset();
        EXPECT_TRUE(transtest::readToEnd(pushed.client()).empty()); // no acknowledgements
    }
}

// ---- 53 ----

TEST_F(Server, InventoryPrintJobRoundTripsWithThePeerAddress)
{
    trans::COInventoryPrintJob job;
    job.integers[0] = -1;
    job.integers[2] = 2000000000;
    // Gives 0, -100 and so on down to -600, so each short differs from its neighbours and the sign
    // is tested as well.
    for (int i = 0; i < 7; ++i)
        job.shorts[i] = static_cast<int16_t>(-100 * i);
    job.text1 = L"first \u00e4";
    job.short8 = 8;
    for (int i = 0; i < 15; ++i)
        job.texts[i] = L"text" + std::to_wstring(i);
    job.short9 = -9;
    job.text2 = L"second";
    job.byte1 = 1;
    job.byte2 = 0xFE;
    job.integer4 = -44;
    job.clientIp = "not sent";
    EXPECT_EQ(workstation().sendInventoryPrintJob(job), 0);

    const auto arrived = server.waitFor<trans::COInventoryPrintJob>(trans::kCmdInventoryPrintJob);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->integers[0], -1);
    EXPECT_EQ(arrived->integers[2], 2000000000);
    EXPECT_EQ(arrived->shorts[6], -600);
    EXPECT_EQ(arrived->text1, job.text1);
    EXPECT_EQ(arrived->short8, 8);
    EXPECT_EQ(arrived->texts[14], L"text14");
    EXPECT_EQ(arrived->short9, -9);
    EXPECT_EQ(arrived->text2, L"second");
    EXPECT_EQ(arrived->byte2, 0xFE);
    EXPECT_EQ(arrived->integer4, -44);
    EXPECT_EQ(arrived->clientIp, "127.0.0.1");
}

// ---- 13 ----

TEST_F(Server, MigrateLocalPrinterRoundTrips)
{
    // The answer must be in place before the call, because the client waits for it inside
    // migrateLocalPrinter.
    server.setAnswer(trans::kCmdMigrateLocalPrinter,
                     tqpserver::MigrateLocalPrinterAnswer{trans::MigrateLocalPrinter(-5), "answer"});
    // Both outputs start with values other than the expected ones, so the checks show that the
    // reply really was written to them.
    std::string text = "-";
    auto answer = trans::MigrateLocalPrinter(0);
    EXPECT_EQ(workstation().migrateLocalPrinter("one", L"w1", L"w2", L"w3", L"w4", L"w5 \u00f8", "seven", L"w6",
                                                "nine", text, answer, true),
              0);
    EXPECT_EQ(text, "answer");
    EXPECT_EQ(answer, -5);
    const auto arrived = server.waitFor<tqpserver::MigrateLocalPrinterArrival>(trans::kCmdMigrateLocalPrinter);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->text1, "one");
    EXPECT_EQ(arrived->wide[0], L"w1");
    EXPECT_EQ(arrived->wide[4], L"w5 \u00f8");
    EXPECT_EQ(arrived->text7, "seven");
    EXPECT_EQ(arrived->wide6, L"w6");
    EXPECT_EQ(arrived->text9, "nine");
    // The workstation does not pass this value; it comes from the connection on the server side.
    EXPECT_EQ(arrived->peer, "127.0.0.1");
    EXPECT_TRUE(arrived->flag);
}

TEST(MigrateLocalPrinter, VersionOneCarriesEightFieldsAndOthersAreRefused)
{
    commtest::Pushed pushed;
    // The version 1 layout: a narrow text, five wide ones, a narrow one and a last wide one. The
    // ninth text and the flag do not exist in it.
    auto fields = [](CTQPMessage& r) {
        r.addString(std::string("one"));
        for (int i = 0; i < 5; ++i)
            r.addWString(std::wstring(L"w"));
        r.addString(std::string("seven"));
        r.addWString(std::wstring(L"eight"));
    };
    auto connection = pushed.accept(pushrawtest::requestBatch(trans::kCmdMigrateLocalPrinter, 1, fields));
    ASSERT_TRUE(connection);
    // t9 and flag are set beforehand because version 1 does not deliver them. The reader must
    // leave them as they are, so a caller has to give them sensible defaults.
    std::string t1, t7, t9 = "kept", peer;
    std::wstring w[6];
    bool flag = true;
    EXPECT_EQ(connection->getMigrateLocalPrinter(t1, w[0], w[1], w[2], w[3], w[4], t7, w[5], t9, peer, flag), 0);
    EXPECT_EQ(t7, "seven");
    EXPECT_EQ(w[5], L"eight");
    EXPECT_EQ(t9, "kept");
    EXPECT_TRUE(flag);
    EXPECT_EQ(peer, "127.0.0.1");

    // Accepting the connection still works with an unknown version. The refusal comes when the
    // request is read, as a thrown C string and not as a std::exception, so a handler for the
    // latter would not catch it.
    auto refused = pushed.accept(pushrawtest::requestBatch(trans::kCmdMigrateLocalPrinter, 3, fields));
    ASSERT_TRUE(refused);
    EXPECT_THROW(refused->getMigrateLocalPrinter(t1, w[0], w[1], w[2], w[3], w[4], t7, w[5], t9, peer, flag),
                 const char*);
}

// ---- 20 ----

TEST_F(Server, MigratePrinterRoundTrips)
{
    server.setAnswer(trans::kCmdMigratePrinter,
                     tqpserver::MigratePrinterAnswer{trans::MigratePrinter(3), "a1", "a2"});
    auto answer = trans::MigratePrinter(0);
    std::string a1, a2;
    // Unlike command 15, this request does carry the fourth argument; the server finds -4 in
    // header.kept.
    EXPECT_EQ(workstation().migratePrinter(L"t1", L"t2", L"t3", -4, 5, 6, 7, 8, 9, L"t4", 0x7F, printer("m"),
                                           answer, a1, a2),
              0);
    EXPECT_EQ(answer, 3);
    EXPECT_EQ(a1, "a1");
    EXPECT_EQ(a2, "a2");
    const auto arrived = server.waitFor<tqpserver::MigratePrinterArrival>(trans::kCmdMigratePrinter);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->header.text4, L"t4");
    EXPECT_EQ(arrived->header.kept, -4);
    EXPECT_EQ(arrived->header.shorts[1], 8);
    EXPECT_EQ(arrived->header.flag, 0x7F);
    EXPECT_TRUE(arrived->printer == printer("m"));
}

TEST(MigratePrinter, RequestBytesFollowTheWireOrder)
{
    // This peer has no reply to give. The client then returns 2, but its request has been recorded
    // and can be compared byte by byte.
    commtest::OnePeer peer;
    CTQPCommClass ws("127.0.0.1", peer.port());
    auto answer = trans::MigratePrinter(0);
    std::string a1, a2;
    trans::CTQPInventoryItem p;
    p.text1 = "p";
    p.number13 = 0x1234;
    p.value15 = 0x55;
    EXPECT_EQ(ws.migratePrinter(L"a", L"b", L"c", -2, 1, 2, 3, 4, 5, L"d", 0x66, p, answer, a1, a2), 2); // no reply
    const std::vector<uint8_t> batch = peer.request();
    EXPECT_EQ(pushrawtest::payloadOf(batch, 0), commtest::Bytes().u16(2).u16(20).data);
    commtest::Bytes expected;
    // Here the texts go out in argument order, unlike in the inventory header. The signed short -2
    // follows the three unsigned ones and appears as 0xFFFE.
    expected.wstr("a").wstr("b").wstr("c").wstr("d").u32(1).u32(2).u16(3).u16(4).u16(5).u16(0xFFFE);
    expected.str("p");
    // The printer's unset texts are still sent, each as a zero length, so the fields behind them
    // keep their places.
    for (int i = 0; i < 9; ++i)
        expected.wstr("");
    expected.str("").wstr("").u16(0x1234).wstr("").u8(0x55);
    // The flag comes after the whole printer, although it stands before it in the argument list.
    expected.u8(0x66);
    EXPECT_EQ(pushrawtest::payloadOf(batch, 1), expected.data);
}

TEST(MigratePrinter, VersionOneHasNoFinalByte)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(pushrawtest::requestBatch(trans::kCmdMigratePrinter, 1, [](CTQPMessage& r) {
        for (int i = 0; i < 4; ++i)
            r.addWString(std::wstring(L"t"));
        r.addInteger(1);
        r.addInteger(2);
        r.addShort(3);
        r.addShort(4);
        r.addShort(5);
        r.addShort(6);
        // The printer has the same form in both versions. In version 1 the record ends with the
        // printer's own last byte, and no flag follows.
        trans::writeInventoryPrinter(r, printer("v1"));
    }));
    ASSERT_TRUE(connection);
    std::wstring t1, t2, t3, t4;
    short value = 0;
    unsigned n1 = 0, n2 = 0;
    unsigned short s1 = 0, s2 = 0, s3 = 0;
    // Another marker: it must survive the call, since version 1 gives the reader nothing to put
    // there.
    unsigned char flag = 0x99;
    trans::CInventoryPrinter p;
    EXPECT_EQ(connection->getMigratePrinter(t1, t2, t3, value, n1, n2, s1, s2, s3, t4, flag, p), 0);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(flag, 0x99);
    EXPECT_TRUE(p == printer("v1"));
}

// ---- 21, 22 ----

TEST_F(Server, MigrateResultAndPrinterActionRoundTrip)
{
    // The two commands use separate client objects. Arrivals are looked up by command number, so
    // both can be sent first and checked afterwards.
    EXPECT_EQ(workstation().migratePrinterSendResult("moved", trans::MigratePrinterResult(-3)), 0);
    EXPECT_EQ(workstation().sendPrinterAction("s1", trans::PrinterAction(12), "s2", L"w1", L"w2 \u00df", L"w3"), 0);
    const auto result = server.waitFor<tqpserver::MigrateResultArrival>(trans::kCmdMigratePrinterResult);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "moved");
    EXPECT_EQ(result->result, -3);
    const auto action = server.waitFor<tqpserver::PrinterActionArrival>(trans::kCmdPrinterAction);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->action, 12);
    EXPECT_EQ(action->text1, "s1");
    EXPECT_EQ(action->text2, "s2");
    EXPECT_EQ(action->wide[1], L"w2 \u00df");
    EXPECT_EQ(action->wide[2], L"w3");
}

TEST(PrinterAction, RequestBytesPutTheActionFirst)
{
    commtest::OnePeer peer;
    CTQPCommClass ws("127.0.0.1", peer.port());
    // The peer sends no reply and the result is still 0: this command does not wait for an answer,
    // whereas migratePrinter gives 2 with the same kind of peer.
    EXPECT_EQ(ws.sendPrinterAction("s1", trans::PrinterAction(-2), "s2", L"a", L"b", L"c"), 0);
    const std::vector<uint8_t> batch = peer.request();
    EXPECT_EQ(pushrawtest::payloadOf(batch, 0), commtest::Bytes().u16(1).u16(22).data);
    // The action is the second argument but the first field on the wire, with -2 written as the
    // 16-bit value 0xFFFE.
    EXPECT_EQ(pushrawtest::payloadOf(batch, 1),
              commtest::Bytes().u16(0xFFFE).str("s1").str("s2").wstr("a").wstr("b").wstr("c").data);
}

// Covers commands 53, 13, 20, 21 and 22. Those that wait for an answer and those that just send
// report a failed connection with the same value.
TEST(WorkstationCommands, NoConnectionGivesTwo)
{
    commtest::ClosedPort closed;
    CTQPCommClass ws("127.0.0.1", closed.port());
    std::string text;
    auto local = trans::MigrateLocalPrinter(0);
    auto migrate = trans::MigratePrinter(0);
    EXPECT_EQ(ws.sendInventoryPrintJob(trans::COInventoryPrintJob()), 2);
    EXPECT_EQ(ws.migrateLocalPrinter("", L"", L"", L"", L"", L"", "", L"", "", text, local, false), 2);
    EXPECT_EQ(ws.migratePrinter(L"", L"", L"", 0, 0, 0, 0, 0, 0, L"", 0, trans::CTQPInventoryItem(), migrate, text,
                                text),
              2);
    EXPECT_EQ(ws.migratePrinterSendResult("", trans::MigratePrinterResult(0)), 2);
    EXPECT_EQ(ws.sendPrinterAction("", trans::PrinterAction(0), "", L"", L"", L""), 2);
}

TEST(DistributionPoint, OperationsAlwaysGiveTwoAndWriteNothing)
{
    CTQPCommClass ws("127.0.0.1", 1);
    // The outputs start with recognisable values, because the rule under test is that these
    // operations leave them untouched.
    bool present = true;
    std::string a = "a", b = "b";
    char result = 'r';
    EXPECT_EQ(ws.drhCheckDriverOnDistributionPoint("h", 1, "d", &present), 2);
    EXPECT_TRUE(present);
    EXPECT_EQ(ws.drhSendDriverToDistributionPoint("a", "b", "h", 1, "c"), 2);
    EXPECT_EQ(ws.drhGetDriverToDistributionPointResult(&a, &b, &result), 2);
    EXPECT_EQ(a, "a");
    EXPECT_EQ(b, "b");
    EXPECT_EQ(result, 'r');
}

} // namespace
