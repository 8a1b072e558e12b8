// Print request (command 1) and spool done (command 2): every request version
// against the test server's reading, the version-11 bytes, the failure paths.
#include "tests/trans/OnePeer.h"

#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

namespace {

using commtest::Bytes;
using trans::CTQPCommClass;
using trans::PrintRequest;

// Distinct values for every field.
struct Values {
    PrintRequest r;

    // Fills the request once for all tests; a test that needs other values overwrites single
    // members of r afterwards.
    Values()
    {
        r.userName = L"J\u00f6rg";
        r.domain = L"CORP";
        r.documentName = L"Report \U0001F600.pdf";
        r.macAddress = "00:11:22:33:44:55";
        r.queueId = "queue-7";
        r.driverId = "driver-3";
        r.configurationId = "config-9";
        r.field8 = "f8";
        r.field9 = "f9";
        // Negative, so that a lost sign would show. Below version 10 the server also derives
        // driverOS from this number, see expectedRead.
        r.platformCode = -3;
        r.osMajorVersion = 13;
        r.osMinorVersion = 4;
        r.field13 = 1300;
        r.field14 = 1400;
        r.field15 = 9;
        r.field25 = 25;
        r.languageCode = L"de";
        r.field22 = L"Model X";
        r.sessionId = 77;
        r.field18 = 18;
        // expectedRead repeats this 5 as a literal, so both have to change together.
        r.field19 = 5;
        r.dateTime = "20100901134814.094399+120";
        r.field21 = true; // not sent: field 21 is the object's flag byte
        r.field23 = L"\\who";
        r.field24 = L"J\u00f6rg";
        r.field26 = -26;
        r.field27 = "f27";
        r.field28 = true;
        r.field29 = -29;
        r.field30 = L"f30";
        // Differs from platformCode, so a driverOS that was really sent can be told from one
        // derived from the platform code. For the same reason field32 and field33 differ from 1
        // and 0, the values older versions end up with.
        r.driverOS = trans::DriverOSWorkstation;
        r.field32 = 2;
        r.field33 = 33;
        r.field34 = true;
    }
};

// Two results come back: the return value tells whether the exchange worked, and result is the
// code the server put into its reply. Without a callback argument an empty one is passed on.
int send(CTQPCommClass& object, int version, const Values& v, std::string& ticket, short& result,
         const trans::StatusCallback& callback = {})
{
    return object.sendPrintRequest(v.r, static_cast<uint16_t>(version), ticket, result, callback);
}

// What the server half reads from a request of `version` carrying `sent`.
PrintRequest expectedRead(const PrintRequest& sent, int version)
{
    // Fields the version does not carry keep the defaults of a fresh PrintRequest, so the
    // comparison also fails when the server fills in something that was not sent.
    PrintRequest e;
    e.version = static_cast<int16_t>(version);
    e.userName = sent.userName;
    e.domain = sent.domain;
    e.documentName = sent.documentName;
    e.macAddress = sent.macAddress;
    e.queueId = sent.queueId;
    e.driverId = sent.driverId;
    e.configurationId = sent.configurationId;
    e.field8 = sent.field8;
    e.field9 = sent.field9;
    e.platformCode = sent.platformCode;
    e.osMajorVersion = sent.osMajorVersion;
    e.osMinorVersion = sent.osMinorVersion;
    e.field13 = sent.field13;
    e.field14 = sent.field14;
    e.field15 = sent.field15;
    e.languageCode = sent.languageCode;
    // The thresholds add up: version 5 passes the checks for 2, 3 and 4 and stops before field25,
    // while version 11 passes all of them. Field numbers do not follow the versions; field22 comes
    // with version 3 and field25 only with version 6.
    if (version >= 2) {
        e.sessionId = sent.sessionId;
        e.field18 = sent.field18;
        e.field19 = 5;
        e.dateTime = sent.dateTime;
        e.field21 = false; // the object's flag byte, always 0
    }
    if (version >= 3)
        e.field22 = sent.field22;
    if (version >= 4) {
        e.field23 = sent.field23;
        e.field24 = sent.field24;
    }
    if (version >= 6)
        e.field25 = sent.field25;
    if (version >= 7)
        e.field26 = sent.field26;
    if (version >= 8) {
        e.field27 = sent.field27;
        e.field28 = sent.field28;
        e.field29 = sent.field29;
        e.field30 = sent.field30;
    }
    if (version >= 10) {
        e.driverOS = sent.driverOS;
        e.field32 = sent.field32;
        e.field33 = sent.field33;
    } else {
        // Before version 10 the request has no driverOS, and the server takes the platform code
        // instead. With the sample values a version 7 request therefore reads as driverOS -3,
        // field32 1 and field33 0.
        e.driverOS = static_cast<trans::DriverOS>(sent.platformCode);
        e.field32 = 1;
        e.field33 = 0;
    }
    if (version >= 11)
        e.field34 = sent.field34;
    return e;
}

// Compares member by member, so a failure names the field. A new member of PrintRequest needs a
// line here, in Values and in expectedRead, otherwise it goes unchecked.
void expectSame(const PrintRequest& a, const PrintRequest& b)
{
    EXPECT_EQ(a.userName, b.userName);
    EXPECT_EQ(a.domain, b.domain);
    EXPECT_EQ(a.documentName, b.documentName);
    EXPECT_EQ(a.macAddress, b.macAddress);
    EXPECT_EQ(a.queueId, b.queueId);
    EXPECT_EQ(a.driverId, b.driverId);
    EXPECT_EQ(a.configurationId, b.configurationId);
    EXPECT_EQ(a.field8, b.field8);
    EXPECT_EQ(a.field9, b.field9);
    EXPECT_EQ(a.platformCode, b.platformCode);
    EXPECT_EQ(a.osMajorVersion, b.osMajorVersion);
    EXPECT_EQ(a.osMinorVersion, b.osMinorVersion);
    EXPECT_EQ(a.field13, b.field13);
    EXPECT_EQ(a.field14, b.field14);
    EXPECT_EQ(a.field15, b.field15);
    EXPECT_EQ(a.languageCode, b.languageCode);
    EXPECT_EQ(a.field22, b.field22);
    EXPECT_EQ(a.sessionId, b.sessionId);
    EXPECT_EQ(a.field18, b.field18);
    EXPECT_EQ(a.field19, b.field19);
    EXPECT_EQ(a.dateTime, b.dateTime);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.field21, b.field21);
    EXPECT_EQ(a.field23, b.field23);
    EXPECT_EQ(a.field24, b.field24);
    EXPECT_EQ(a.field25, b.field25);
    EXPECT_EQ(a.field26, b.field26);
    EXPECT_EQ(a.field27, b.field27);
    EXPECT_EQ(a.field28, b.field28);
    EXPECT_EQ(a.field29, b.field29);
    EXPECT_EQ(a.field30, b.field30);
    EXPECT_EQ(a.driverOS, b.driverOS);
    EXPECT_EQ(a.field32, b.field32);
    EXPECT_EQ(a.field33, b.field33);
    EXPECT_EQ(a.field34, b.field34);
}

// Needs no setup of its own; it only carries the version number as the test parameter.
class PrintRequestVersions : public ::testing::TestWithParam<int> {};

TEST_P(PrintRequestVersions, RoundTripsThroughTheServerHalf)
{
    const int version = GetParam();
    tqpserver::TestServer server;
    server.start();
    tqpserver::PrintRequestAnswer answer;
    // A refusal code, and yet send() returns 0 below: the exchange itself worked, and judging the
    // code is left to the caller.
    answer.result = trans::PRINT_RES_WRONG_DRIVER_SOFT;
    // The version is part of the ticket, so the ticket check ties the reply to this run of the
    // test.
    answer.ticketId = "ticket-v" + std::to_string(version);
    // Must be set before the request goes out, because the server replies as soon as it has read
    // it.
    server.setAnswer(tqpserver::kCmdPrintRequest, answer);

    CTQPCommClass object("127.0.0.1", server.port());
    const Values values;
    std::string ticket = "before";
    short result = -1;
    ASSERT_EQ(send(object, version, values, ticket, result), 0);
    EXPECT_EQ(result, trans::PRINT_RES_WRONG_DRIVER_SOFT);
    EXPECT_EQ(ticket, *answer.ticketId);

    const auto arrival = server.waitForArrival(tqpserver::kCmdPrintRequest);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->version, version);
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // the type has to be checked before received is used.
    const auto* received = std::any_cast<tqpserver::PrintRequestArrival>(&arrival->value);
    ASSERT_NE(received, nullptr);
    expectSame(received->request, expectedRead(values.r, version));
}

// Together these versions switch on each block of expectedRead. Version 7 still lacks fields 27 to
// 30, and 10 adds them along with driverOS, field32 and field33. Version 9, with the former but
// without the latter, is read from a raw request further down.
INSTANTIATE_TEST_SUITE_P(EveryWorkstationVersion, PrintRequestVersions, ::testing::Values(1, 3, 5, 6, 7, 10, 11));

// The version-11 record as a peer of the protocol expects it, byte for byte.
TEST(PrintRequest, Version11RecordMatchesTheWire)
{
    const std::vector<uint8_t> reply =
        commtest::rawBatch({Bytes().u16(3).str("").record(1)}); // result 3, no ticket
    // The peer gets its reply in advance and sends these bytes whatever the request contains, so
    // the request can be examined after the call has returned.
    commtest::OnePeer peer(reply);
    CTQPCommClass object("127.0.0.1", peer.port());

    Values v;
    v.r.userName = L"u";
    v.r.documentName = L"doc";
    // Replaces the -3 of Values, so the number after the narrow strings is a plain 1.
    v.r.platformCode = 1;
    std::string ticket = "old";
    short result = -1;
    ASSERT_EQ(send(object, 11, v, ticket, result), 0);
    // The result code is not judged here, and the empty ticket replaces the old one.
    EXPECT_EQ(result, 3);
    EXPECT_EQ(ticket, "");

    const auto records = commtest::recordsOf(peer.request());
    ASSERT_EQ(records.size(), 2u);
    // Number 0, length 9, then version 11 (0B 00) before command 1 (01 00), low byte first.
    EXPECT_EQ(records[0], (std::vector<uint8_t>{0x00, 0x09, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00}));
    Bytes expected;
    expected.wstr("u").wstr("CORP").wstr("doc");
    expected.str("queue-7").str("00:11:22:33:44:55"); // queue id before the MAC address
    expected.str("driver-3").str("config-9").str("f8").str("f9");
    expected.u16(1).u32(13).u32(4).u16(1300).u16(1400).u16(9).wstr("de");
    expected.u32(77).u32(18).u32(5).str("20100901134814.094399+120").u8(0); // field 19: low 32 bits; field 21: 0
    expected.wstr("Model X").wstr("\\who");
    // A wide string is preceded by its length in bytes, not in characters: four 16-bit units make
    // 8. The name is spelled out in units here, which checks the encoding of the ö as 0x00F6
    // without relying on the wstr helper.
    expected.u16(8).u16(0x004A).u16(0x00F6).u16('r').u16('g'); // "Jörg"
    // field25 and field26 take one byte each; -26 goes out as 0xE6.
    expected.u8(25).u8(static_cast<uint8_t>(-26));
    // -29 fills four bytes as 0xFFFFFFE3, and the bool before it takes one byte.
    expected.str("f27").u8(1).u32(static_cast<uint32_t>(-29)).wstr("f30");
    expected.u16(1).u16(2).u16(33).u8(1);
    // The whole record is compared, header included, so a missing or extra byte at the end fails
    // through the length as well.
    EXPECT_EQ(records[1], expected.record(1));
}

TEST(PrintRequest, UnreachableServerGivesTwoWithResetOutputs)
{
    commtest::ClosedPort closed;
    CTQPCommClass object("127.0.0.1", closed.port());
    transtest::StatusLog log;
    std::string ticket = "old";
    short result = 5;
    // When no connection is made, result and ticket are cleared to 0 and an empty string. A
    // failure after the request was sent also returns 2 but keeps the caller's values, as the
    // tests below show, so the code alone does not tell what the outputs hold.
    EXPECT_EQ(send(object, 11, Values(), ticket, result, log.callback()), 2);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ticket, "");
    ASSERT_FALSE(log.entries.empty());
    // Looks at the last entry only, since earlier steps of the attempt may have reported as well.
    EXPECT_EQ(log.entries.back().text, "CTQPCommClass::sendPrintRequest openConnection failed");
    EXPECT_EQ(log.entries.back().level, 2);
    EXPECT_EQ(log.entries.back().code, 0u);
}

// Only versions 10 and 11 report through the callback.
TEST(PrintRequest, VersionsBeforeTenReportNothing)
{
    commtest::ClosedPort closed;
    for (const int version : {1, 7}) {
        SCOPED_TRACE(version);
        CTQPCommClass object("127.0.0.1", closed.port());
        transtest::StatusLog log;
        std::string ticket = "old";
        short result = 5;
        // Return value and cleared outputs are the same as for version 11; only the callback stays
        // silent, even though one is passed.
        EXPECT_EQ(send(object, version, Values(), ticket, result, log.callback()), 2);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ticket, "");
        EXPECT_TRUE(log.entries.empty());
    }
}

TEST(PrintRequest, DroppedRequestMakesTheWorkstationReturnTwo)
{
    tqpserver::TestServer server;
    server.start();
    tqpserver::PrintRequestAnswer answer;
    // The server reads and records the request but sends no reply, which is why the arrival can
    // still be awaited at the end.
    answer.mode = tqpserver::PrintRequestAnswer::Mode::Drop;
    server.setAnswer(tqpserver::kCmdPrintRequest, answer);

    CTQPCommClass object("127.0.0.1", server.port());
    transtest::StatusLog log;
    std::string ticket = "kept";
    short result = 4;
    EXPECT_EQ(send(object, 11, Values(), ticket, result, log.callback()), 2);
    EXPECT_EQ(ticket, "kept");
    EXPECT_EQ(result, 4);
    const auto texts = log.texts();
    // Two layers report one after the other: first that no reply batch came, then, as the last
    // entry, that the record was not found in it. The first is searched for anywhere in the list,
    // the last is checked by position.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "CTQPCommClass::sendPrintRequest getMessages failed"),
              texts.end());
    EXPECT_EQ(texts.back(), "CTQPCommClass::sendPrintRequest getMessageIX failed");
    EXPECT_TRUE(server.waitFor<tqpserver::PrintRequestArrival>(tqpserver::kCmdPrintRequest));
}

TEST(PrintRequest, ReplyWithoutRecordOneLeavesOutputs)
{
    // The reply would be readable, with result 0 and ticket "x", but it is numbered 2. Records are
    // looked up by number and not by position, so it is not taken for the answer.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().u16(0).str("x").record(2)}));
    CTQPCommClass object("127.0.0.1", peer.port());
    std::string ticket = "kept";
    short result = 4;
    EXPECT_EQ(send(object, 7, Values(), ticket, result), 2);
    EXPECT_EQ(ticket, "kept");
    EXPECT_EQ(result, 4);
}

// A server that accepts and never answers ends the exchange at the read bound.
TEST(PrintRequest, SilentServerCannotHangTheCaller)
{
    commtest::OnePeer peer({}, /*holdOpen=*/true);
    CTQPCommClass object("127.0.0.1", peer.port());
    // Has to be set before the request is sent. It shortens the wait for a reply, so the test ends
    // soon although the peer keeps the connection open.
    object.setReadTimeouts(200, 200);
    transtest::StatusLog log;
    std::string ticket = "kept";
    short result = 4;
    EXPECT_EQ(send(object, 11, Values(), ticket, result, log.callback()), 2);
    EXPECT_EQ(ticket, "kept");
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "sendPrintRequest CTrans::getMessages get message count failed"),
              texts.end());
}

// A reply record that ends early is an exception of the reader: level 3, result 2.
TEST(PrintRequest, BrokenReplyIsReportedAsException)
{
    // After the result 0 the ticket announces nine bytes, but only 'a' follows, so reading it runs
    // past the end of the record.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().u16(0).u16(9).u8('a').record(1)}));
    CTQPCommClass object("127.0.0.1", peer.port());
    transtest::StatusLog log;
    std::string ticket = "kept";
    short result = 4;
    EXPECT_EQ(send(object, 11, Values(), ticket, result, log.callback()), 2);
    EXPECT_EQ(ticket, "kept");
    // The result 0 at the start of the reply was readable but is not handed out; both outputs
    // change together or not at all.
    EXPECT_EQ(result, 4);
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.back().text, "CTQPCommClass::sendPrintRequest - unknown exception");
    EXPECT_EQ(log.entries.back().level, 3);
}

// ---- server half on raw requests ----

// Fields 1-30 of a request, as a version-8 or -9 writer sends them.
Bytes requestFields1to30(int16_t platformCode)
{
    // Returns the bare fields without a record header, so the caller adds record(1) and chooses
    // the version in the head record. The platform code is the only parameter because driverOS is
    // derived from it.
    Bytes b;
    b.wstr("u").wstr("d").wstr("doc").str("q").str("mac").str("drv").str("cfg").str("").str("");
    b.u16(static_cast<uint16_t>(platformCode)).u32(1).u32(2).u16(3).u16(4).u16(5).wstr("en");
    b.u32(7).u32(8).u32(9).str("dt").u8(2); // field 21 as any non-zero byte
    // These are fields 22 to 30. The 0xFE is field26 as a signed byte, which reads as -2.
    b.wstr("m").wstr("a").wstr("b").u8(6).u8(0xFE).str("s27").u8(1).u32(29).wstr("w30");
    return b;
}

TEST(PrintRequestServer, Version9LeavesNewerFieldsAndTakesDriverOSFromPlatform)
{
    commtest::Pushed pushed;
    // The head record takes the command first and then the version, here command 1 in version 9.
    auto connection =
        pushed.accept(commtest::rawBatch({commtest::headRecord(1, 9), requestFields1to30(-2).record(1)}));
    ASSERT_TRUE(connection);
    PrintRequest r;
    r.field34 = true; // not read below version 11: stays as the caller had it
    ASSERT_EQ(connection->getPrintRequest(&r), 0);
    EXPECT_EQ(r.version, 9);
    EXPECT_EQ(r.queueId, "q");
    EXPECT_EQ(r.macAddress, "mac");
    // The byte on the wire is 2; any value other than 0 counts as true.
    EXPECT_TRUE(r.field21);
    EXPECT_EQ(r.field26, -2);
    EXPECT_EQ(r.field30, L"w30");
    // Version 9 ends with field30, so driverOS comes from the platform code -2, and field32 and
    // field33 get the fixed values 1 and 0.
    EXPECT_EQ(r.driverOS, static_cast<trans::DriverOS>(-2));
    EXPECT_EQ(r.field32, 1);
    EXPECT_EQ(r.field33, 0);
    EXPECT_TRUE(r.field34);
    std::string peer;
    connection->getRemotePeerIp(peer);
    EXPECT_EQ(peer, "127.0.0.1");
}

TEST(PrintRequestServer, VersionZeroIsNotSupported)
{
    commtest::Pushed pushed;
    auto connection =
        pushed.accept(commtest::rawBatch({commtest::headRecord(1, 0), requestFields1to30(1).record(1)}));
    ASSERT_TRUE(connection);
    PrintRequest r;
    // The inner catch checks the text and throws again, so the outer check still sees an exception
    // of type const char*. Without the rethrow EXPECT_THROW would fail.
    EXPECT_THROW(
        {
            try {
                connection->getPrintRequest(&r);
            } catch (const char* text) {
                EXPECT_STREQ(text, "Protocol not supported");
                throw;
            }
        },
        const char*);
    // The answer is refused as well: the connection still carries version 0 from the head record,
    // and no reply format belongs to it.
    EXPECT_THROW(connection->getPrintRequestSendResult("t", 0), const char*);
}

TEST(PrintRequestServer, MissingRecordGivesOne)
{
    commtest::Pushed pushed;
    // Only the head record is sent, with a supported version. A missing record gives the return
    // value 1, while an unsupported version throws.
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(1, 11)}));
    ASSERT_TRUE(connection);
    PrintRequest r;
    EXPECT_EQ(connection->getPrintRequest(&r), 1);
}

// ---- spool done ----

TEST(PrintSpoolDone, Version4RoundTrips)
{
    tqpserver::TestServer server;
    server.start();
    // Filled by position: result, then the replies 2 to 6 in the order in which the sender hands
    // them out below.
    tqpserver::SpoolDoneAnswer answer{-7, "two", 3, "four", L"f\u00fcnf", -6, {}};
    server.setAnswer(tqpserver::kCmdPrintSpoolDone, answer);
    CTQPCommClass object("127.0.0.1", server.port());

    short result = 99;
    std::string reply2;
    int reply3 = 0;
    std::string reply4;
    std::wstring reply5;
    int reply6 = 0;
    // The version is not an argument. This overload with the text "nine" makes the request a
    // version 4, which the server sees as versionByte 4.
    ASSERT_EQ(object.sendPrintSpoolDone("ticket-1", 12, 123456789, 9, 1, 2, 3, -8, "nine", result, reply2, reply3,
                                        reply4, reply5, reply6, {}),
              0);
    EXPECT_EQ(result, -7);
    EXPECT_EQ(reply2, "two");
    EXPECT_EQ(reply3, 3);
    EXPECT_EQ(reply4, "four");
    EXPECT_EQ(reply5, L"f\u00fcnf");
    EXPECT_EQ(reply6, -6);

    // Taken before the second send below, so it belongs to the first request with its twelve
    // pages.
    const auto s = server.waitFor<tqpserver::SpoolDoneArrival>(tqpserver::kCmdPrintSpoolDone);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ticketId, "ticket-1");
    EXPECT_EQ(s->pages, 12);
    EXPECT_EQ(s->jobSize, 123456789u);
    EXPECT_EQ(s->paper, 9);
    EXPECT_EQ(s->duplex, 1);
    EXPECT_EQ(s->colour, 2);
    EXPECT_EQ(s->handoverPreference, 3);
    EXPECT_EQ(s->field8, -8);
    EXPECT_EQ(s->versionByte, 4);
    EXPECT_EQ(s->field9, "nine");

    // The workstation's own overload reads only the result.
    short only = 0;
    // The server still sends the full answer with all six values; the part this overload does not
    // ask for is left unread and does no harm to the result.
    EXPECT_EQ(object.sendPrintSpoolDone("ticket-1", 1, 2, 3, 4, 5, 0, 1, "", only, {}), 0);
    EXPECT_EQ(only, -7);
}

TEST(PrintSpoolDone, UnreachableServerKeepsTheResult)
{
    commtest::ClosedPort closed;
    CTQPCommClass object("127.0.0.1", closed.port());
    transtest::StatusLog log;
    short result = 42;
    EXPECT_EQ(object.sendPrintSpoolDone("t", 1, 2, 3, 4, 5, 0, 1, "", result, log.callback()), 2);
    // Unlike sendPrintRequest, which sets the result to 0 when no connection is made, this call
    // leaves the caller's value in place.
    EXPECT_EQ(result, 42);
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.back().text, "CTQPCommClass::sendPrintSpoolDone openConnection failed");
}

TEST(PrintSpoolDone, Version1ReachesTheServerWithDefaults)
{
    tqpserver::TestServer server;
    server.start();
    CTQPCommClass object("127.0.0.1", server.port());
    short result = 5;
    // This short overload sends version 1, without handover preference, field8 or field9. No
    // answer was set on the server, so the result 0 replacing the 5 is its default answer.
    ASSERT_EQ(object.sendPrintSpoolDone("t1", 3, 300, 9, 0, 1, result), 0);
    EXPECT_EQ(result, 0);
    const auto s = server.waitFor<tqpserver::SpoolDoneArrival>(tqpserver::kCmdPrintSpoolDone);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ticketId, "t1");
    EXPECT_EQ(s->jobSize, 300u);
    // Neither value was sent. The server half supplies no preference and 1 for field8 when the
    // version does not carry them.
    EXPECT_EQ(s->handoverPreference, trans::HandoverPreferenceNone);
    EXPECT_EQ(s->field8, 1);
    EXPECT_EQ(s->versionByte, 1);
}

TEST(PrintSpoolDoneServer, Version3LeavesFieldNine)
{
    commtest::Pushed pushed;
    Bytes fields;
    // Ticket, pages, size, paper, duplex, colour, preference 5 and field8. The last is 0xFFFF,
    // which reads as -1 in a signed 16-bit number.
    fields.str("t").u16(2).u32(1000).u16(9).u8(1).u8(0).u8(5).u16(0xFFFF);
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(2, 3), fields.record(1)}));
    ASSERT_TRUE(connection);
    std::string ticket;
    unsigned short pages = 0;
    unsigned int size = 0;
    unsigned short paper = 0;
    unsigned char duplex = 0;
    unsigned char colour = 0;
    trans::EHandoverPreference preference{};
    short field8 = 0;
    char versionByte = 0;
    // Preset to show that a version 3 request, which ends with field8, leaves this string to the
    // caller.
    std::string field9 = "caller's";
    ASSERT_EQ(connection->getPrintSpoolDone(ticket, pages, size, paper, duplex, colour, preference, field8,
                                            &versionByte, field9),
              0);
    EXPECT_EQ(ticket, "t");
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(preference, 5);
    EXPECT_EQ(field8, -1);
    EXPECT_EQ(versionByte, 3);
    EXPECT_EQ(field9, "caller's");
}

TEST(PrintSpoolDoneServer, VersionZeroSetsDefaultsThenRefuses)
{
    commtest::Pushed pushed;
    Bytes fields;
    fields.str("t").u16(2).u32(1000).u16(9).u8(1).u8(0);
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(2, 0), fields.record(1)}));
    ASSERT_TRUE(connection);
    std::string ticket = "untouched";
    unsigned short pages = 0;
    unsigned int size = 0;
    unsigned short paper = 0;
    unsigned char duplex = 0;
    unsigned char colour = 0;
    // Starts at 9 so that the default written by the getter can be seen.
    auto preference = static_cast<trans::EHandoverPreference>(9);
    short field8 = 0;
    std::string field9;
    EXPECT_THROW(connection->getPrintSpoolDone(ticket, pages, size, paper, duplex, colour, preference, field8,
                                               nullptr, field9),
                 const char*);
    EXPECT_EQ(ticket, "untouched");
    // Preference and field8 get their defaults before the version is checked, while ticket is
    // still untouched when the exception is thrown. After a refusal a caller must therefore not
    // count on all of its arguments being unchanged.
    EXPECT_EQ(preference, trans::HandoverPreferenceNone);
    EXPECT_EQ(field8, 1);
}

} // namespace
