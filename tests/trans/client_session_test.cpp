// Client session: start (27), refresh (64) and menu item (29), both halves.
#include "tests/trans/OnePeer.h"

#include "tests/support/tqpserver/SessionHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/ClientToken.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <gtest/gtest.h>

namespace {

using commtest::Bytes;
using trans::CTQPCommClass;

// The daemon's start request: user, domain, session id and MAC address.
int startAsDaemon(CTQPCommClass& object, int version, std::string* token, const std::string& mac = "m")
{
    // Versions 1 and 2 take the same arguments through different methods; version 3 is an overload
    // with the client address before the token. Any number other than 1 or 3 ends up at version 2.
    if (version == 1)
        return object.startClientSession1(L"u", L"d", L"", L"", "", 7, 0, 0, "", true, 0, 0, "2.0.19067.0", mac,
                                          token);
    if (version == 3)
        return object.startClientSession(L"u", L"d", L"", L"", "", 7, 0, 0, "", true, 0, 0, "2.0.19067.0", mac,
                                         "10.1.2.3", token);
    return object.startClientSession(L"u", L"d", L"", L"", "", 7, 0, 0, "", true, 0, 0, "2.0.19067.0", mac, token);
}

// The reply to a start request: one record with the token as narrow text and, unlike a request, no
// head record.
std::vector<uint8_t> tokenReply(const std::string& token)
{
    return commtest::rawBatch({Bytes().str(token).record(1)});
}

TEST(StartClientSession, DaemonRequestMatchesTheWire)
{
    // The reply is fixed before the client connects, and the request is looked at only after the
    // call has returned.
    commtest::OnePeer peer(tokenReply("tok"));
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    std::string token;
    ASSERT_EQ(startAsDaemon(object, 2, &token), 0);
    EXPECT_EQ(token, "tok");

    const auto records = commtest::recordsOf(peer.request());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], commtest::headRecord(27, 2));
    Bytes expected;
    // The order on the wire is four wide texts, the session id 7 with two more numbers, a text,
    // the flag as one byte, two numbers and three texts. The empty text before the version is the
    // fifth parameter, which does not travel in its place in the parameter list.
    expected.wstr("u").wstr("d").wstr("").wstr("");
    expected.u32(7).u32(0).u32(0).str("").u8(1).u32(0).u32(0);
    expected.str("").str("2.0.19067.0").str("m");
    EXPECT_EQ(records[1], expected.record(1));
}

// The fifth parameter travels as field 12, after parameters 11 and 12.
TEST(StartClientSession, FifthParameterTravelsAsField12)
{
    commtest::OnePeer peer(tokenReply("t"));
    CTQPCommClass object("127.0.0.1", peer.port());
    std::string token;
    ASSERT_EQ(object.startClientSession(L"a", L"b", L"c", L"e", "five", 6, 7, 8, "nine", false, 11, 12, "v", "mac",
                                        &token),
              0);
    const auto records = commtest::recordsOf(peer.request());
    ASSERT_EQ(records.size(), 2u);
    // Counting the fields: four wide texts, three numbers, "nine", the flag and the numbers 11 and
    // 12 make eleven, so "five" is the twelfth. The arguments all differ, so any exchange of two
    // fields changes the bytes.
    Bytes expected;
    expected.wstr("a").wstr("b").wstr("c").wstr("e");
    expected.u32(6).u32(7).u32(8).str("nine").u8(0).u32(11).u32(12);
    expected.str("five").str("v").str("mac");
    EXPECT_EQ(records[1], expected.record(1));
}

TEST(StartClientSession, Version1IsTheVersion2RecordUnderVersion1)
{
    // Two peers are needed because each records the request of one client, and the two requests
    // are compared with each other.
    commtest::OnePeer first(tokenReply("t"));
    commtest::OnePeer second(tokenReply("t"));
    CTQPCommClass one("127.0.0.1", first.port());
    CTQPCommClass two("127.0.0.1", second.port());
    std::string token;
    ASSERT_EQ(startAsDaemon(one, 1, &token), 0);
    ASSERT_EQ(startAsDaemon(two, 2, &token), 0);
    const auto v1 = commtest::recordsOf(first.request());
    const auto v2 = commtest::recordsOf(second.request());
    ASSERT_EQ(v1.size(), 2u);
    ASSERT_EQ(v2.size(), 2u);
    EXPECT_EQ(v1[0], commtest::headRecord(27, 1));
    // The MAC address is thus sent in version 1 too, even though the server half does not report
    // it for that version.
    EXPECT_EQ(v1[1], v2[1]);
}

class SessionServer : public ::testing::Test {
protected:
    // The clients need the port of a running server, and a fresh one per test lets the count of
    // arrivals begin at zero.
    void SetUp() override { server.start(); }
    tqpserver::TestServer server;
};

TEST_F(SessionServer, ServerHalfReadsEveryVersion)
{
    struct Case {
        int version;
        bool hasMac;
        std::string address;
    };
    const Case cases[] = {{1, false, "127.0.0.1"}, {2, true, "127.0.0.1"}, {3, true, "10.1.2.3"}};
    size_t nth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        tqpserver::StartSessionAnswer answer;
        answer.token = L"token-v" + std::to_wstring(c.version);
        server.setAnswer(tqpserver::kCmdStartClientSession, answer);
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        std::string token;
        ASSERT_EQ(startAsDaemon(object, c.version, &token), 0);
        EXPECT_EQ(token, "token-v" + std::to_string(c.version));

        // Arrivals of one command pile up on the server, so nth selects the one from this round.
        // Without it the second round would be compared with the request of the first.
        const auto info = server.waitFor<ClientSessionInfo>(tqpserver::kCmdStartClientSession, nth++);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->userName, L"u");
        EXPECT_EQ(info->domain, L"d");
        EXPECT_EQ(info->sessionId, 7u);
        EXPECT_TRUE(info->field9);
        EXPECT_EQ(info->clientVersion, "2.0.19067.0");
        EXPECT_EQ(info->macAddress.has_value(), c.hasMac);
        // The optional may be read only when it holds a value, which it does not for version 1.
        if (c.hasMac) {
            EXPECT_EQ(*info->macAddress, "m");
        }
        EXPECT_EQ(info->clientAddress.to_string(), c.address);
        EXPECT_FALSE(info->flag);
    }
}

TEST(StartClientSession, UnreachableServerEmptiesTheToken)
{
    commtest::ClosedPort closed;
    CTQPCommClass object("127.0.0.1", closed.port(), 4);
    std::string token = "old";
    // Without a connection the token is emptied. Once connected, a failure leaves it alone, as the
    // next two tests show, although the result is 2 in all three. A caller should go by the result
    // and not by the token.
    EXPECT_EQ(startAsDaemon(object, 2, &token), 2);
    EXPECT_EQ(token, "");
}

TEST_F(SessionServer, PeerClosingWithoutReplyLeavesTheToken)
{
    tqpserver::StartSessionAnswer answer;
    // The server accepts the request and then closes without a reply, so the failure comes after
    // the connection was made.
    answer.mode = tqpserver::StartSessionAnswer::Mode::Drop;
    server.setAnswer(tqpserver::kCmdStartClientSession, answer);
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    std::string token = "old";
    EXPECT_EQ(startAsDaemon(object, 2, &token), 2);
    EXPECT_EQ(token, "old");
}

TEST(StartClientSession, ReplyBreakingOffMidRecordLeavesTheToken)
{
    // The text announces 10 bytes but only one follows. The client turns this into the result 2,
    // where getSimpleClientAction lets the exception out.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().u16(10).u8('x').record(1)}));
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    std::string token = "old";
    EXPECT_EQ(startAsDaemon(object, 2, &token), 2);
    EXPECT_EQ(token, "old");
}

TEST_F(SessionServer, RefreshResults)
{
    struct Case {
        tqpserver::RefreshAnswer::Mode mode;
        int expected;
    };
    // A reply without a record counts as an invalid session, not as a failed connection: it gives
    // 1, while 2 is left for a server that cannot be reached.
    const Case cases[] = {
        {tqpserver::RefreshAnswer::Mode::Valid, 0},
        {tqpserver::RefreshAnswer::Mode::Invalid, 1},
        {tqpserver::RefreshAnswer::Mode::NoRecord, 1},
    };
    size_t nth = 0;
    for (const Case& c : cases) {
        server.setAnswer(tqpserver::kCmdRefreshClientSession, tqpserver::RefreshAnswer{c.mode});
        CTQPCommClass object("127.0.0.1", server.port(), 4);
        EXPECT_EQ(object.refreshClientSession("tok\xE9"), c.expected);
        // The index moves on with each round, so each case is checked against its own request.
        const auto received = server.waitFor<tqpserver::RefreshArrival>(tqpserver::kCmdRefreshClientSession, nth++);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->token, L"tok\u00e9"); // each byte one wide character
        EXPECT_EQ(received->address.to_string(), "127.0.0.1");
    }
}

TEST(RefreshClientSession, UnreachableServerGivesTwo)
{
    commtest::ClosedPort closed;
    CTQPCommClass object("127.0.0.1", closed.port(), 4);
    EXPECT_EQ(object.refreshClientSession("tok"), 2);
}

TEST(RefreshClientSession, RequestIsTheTokenAlone)
{
    // The byte on the wire and the result run opposite ways: 1 means the session is valid, and the
    // call then gives 0.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().u8(1).record(1)}));
    CTQPCommClass object("127.0.0.1", peer.port());
    EXPECT_EQ(object.refreshClientSession("abc"), 0);
    const auto records = commtest::recordsOf(peer.request());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], commtest::headRecord(64, 1));
    EXPECT_EQ(records[1], Bytes().str("abc").record(1));
}

TEST(ClientMenuItem, SendsItemAndTextWithoutReading)
{
    // No reply is prepared, so a client that waited for one could not give 0 here.
    commtest::OnePeer peer;
    CTQPCommClass object("127.0.0.1", peer.port());
    EXPECT_EQ(object.performClientMenuItem(42, "item"), 0);
    const auto records = commtest::recordsOf(peer.request());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], commtest::headRecord(29, 1));
    EXPECT_EQ(records[1], Bytes().u32(42).str("item").record(1));

    // Success still requires a connection: the same call gives 2 when nobody listens.
    commtest::ClosedPort closed;
    CTQPCommClass unreachable("127.0.0.1", closed.port());
    EXPECT_EQ(unreachable.performClientMenuItem(1, ""), 2);
}

TEST(ClientSessionServer, AnswersNeedAnAcceptedConnection)
{
    // Built without an address and without an accepted connection, so there is no request to
    // answer. That is reported as 2 and not thrown.
    CTQPCommClass object;
    EXPECT_EQ(object.sendRefreshClientSessionResult(true), 2);
}

TEST(ClientSessionServer, RefreshOfVersionZeroReadsNothing)
{
    // The batch does hold a token in record 1; only version 0 keeps it from being read.
    commtest::Pushed pushed;
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(64, 0), Bytes().str("t").record(1)}));
    ASSERT_TRUE(connection);
    common::IPAddress address;
    common::ClientToken token;
    token = L"kept";
    // The 0 does not mean that a token was read. Both outputs keep their earlier values, so they
    // should be set to something harmless before the call, and the unsupported version only shows
    // when the answer is sent.
    EXPECT_EQ(connection->getRefreshClientSessionParameters(address, token), 0);
    EXPECT_EQ(token.token(), L"kept");
    EXPECT_TRUE(address.is_unspecified());
    EXPECT_THROW(connection->sendRefreshClientSessionResult(true), const char*);
}

TEST(ClientSessionServer, StartOfVersionZeroIsNotSupported)
{
    commtest::Pushed pushed;
    auto connection = pushed.accept(commtest::rawBatch({commtest::headRecord(27, 0), Bytes().str("t").record(1)}));
    ASSERT_TRUE(connection);
    ClientSessionInfo info;
    // Starting a session is stricter than refreshing one: for version 0 the reading half throws
    // already, and so does the answering half.
    EXPECT_THROW(connection->getStartClientSession(info), const char*);
    EXPECT_THROW(connection->getStartClientSessionSendResult(common::ClientToken()), const char*);
}

} // namespace
