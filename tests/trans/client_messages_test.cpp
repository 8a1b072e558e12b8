// Client messages: push 26 to a workstation listener, fetching the messages
// (30), answering one (31), the simple client action (33) and the hand-over
// target set locally; the test server and raw peers.
#include "tests/trans/OnePeer.h"
#include "tests/trans/Workstation.h"

#include "tests/support/tqpserver/HandoverHandlers.h"
#include "tests/support/tqpserver/MessageHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"

#include <gtest/gtest.h>

#include <future>
#include <poll.h>

namespace {

using commtest::Bytes;
using commtest::operator+;
using trans::CTQPCommClass;
using transtest::Fd;

// Builds a message in which every set field depends on type or id, so a swapped or lost field
// shows in expectSame. sample(1, "first") has box type 0x10001, answerRequired false, secondFlag
// true and trailing value -1; type 2 turns both flags round. The two flags are opposite for every
// type, so exchanging them cannot go unnoticed.
trans::ClientMessage sample(int16_t type, const std::string& id)
{
    trans::ClientMessage message;
    message.type = type;
    message.narrowText = id;
    message.narrowText2 = "service/" + id;
    message.boxType = 0x10000u + static_cast<uint32_t>(type);
    message.answerRequired = type % 2 == 0;
    message.secondFlag = type % 2 != 0;
    // The caption message brings its own pattern with one narrow argument, while the text message
    // has a plain id, no text and one wide argument outside ASCII. Both kinds of untranslated
    // string and both kinds of argument therefore pass through the layout.
    message.captionMessage = UntranslatedString(UntranslatedString::kOwnTextMsgId, L"Titel %1%", 0);
    message.captionMessage.addArgument(std::string(id));
    message.textMessage = UntranslatedString(7, L"", 0);
    message.textMessage.addArgument(std::wstring(L"J\u00fcrgen"));
    message.trailingValue = -type;
    return message;
}

// Every field the version-2 layout carries (caption and text travel empty).
void expectSame(const trans::ClientMessage& got, const trans::ClientMessage& sent)
{
    EXPECT_EQ(got.type, sent.type);
    EXPECT_EQ(got.narrowText, sent.narrowText);
    EXPECT_EQ(got.narrowText2, sent.narrowText2);
    EXPECT_EQ(got.boxType, sent.boxType);
    EXPECT_EQ(got.answerRequired, sent.answerRequired);
    EXPECT_EQ(got.secondFlag, sent.secondFlag);
    EXPECT_EQ(got.caption, L"");
    EXPECT_EQ(got.text, L"");
    EXPECT_EQ(got.captionMessage.msgId(), sent.captionMessage.msgId());
    // The caption is compared after its argument has been filled in, so pattern and argument both
    // have to survive. The text message is compared by id and number of arguments; the literal 1
    // fits what sample() adds, so this helper suits only messages built there.
    EXPECT_EQ(got.captionMessage.resolve(), sent.captionMessage.resolve());
    EXPECT_EQ(got.textMessage.msgId(), sent.textMessage.msgId());
    EXPECT_EQ(got.textMessage.argumentCount(), 1u);
    EXPECT_EQ(got.trailingValue, sent.trailingValue);
}

// A reply batch holding one message record of the version-2 layout.
std::vector<uint8_t> messageBatch(const trans::ClientMessage& message)
{
    // batchBytes gets a bare pointer, so the owning record has to stay alive until the bytes are
    // built.
    const auto record = message::createMessage(message, 2);
    return commtest::batchBytes({record.get()});
}

// The announcement that precedes the messages in a reply to command 30. It is a batch of its own;
// the tests append one messageBatch per message, and the announced number may deliberately differ
// from the number appended.
std::vector<uint8_t> countBatch(uint16_t count)
{
    return commtest::rawBatch({Bytes().u16(count).record(1)});
}

// ---- push 26 ----

TEST(MessageRequest, PushGivesTheTerminalSessionId)
{
    tqpserver::TestServer server;
    pushtest::Workstation workstation;
    server.setWorkstation("127.0.0.1", workstation.port());
    unsigned int session = 0;
    // The handler runs while the test goes on to push, and writes session through a reference. It
    // looks at the command number first and gives -1 for anything but 26, a value that the check
    // of served.get() tells apart from success.
    auto served = workstation.serveNext([&](CTQPCommClass& connection) {
        if (connection.getseqNumber() != 26)
            return -1;
        return connection.getMessageRequest(&session);
    });
    EXPECT_EQ(tqpserver::pushMessageRequest(server, 0xC0FFEE01u), 0);
    // get() waits for the handler to end; reading session before it would race with the write.
    EXPECT_EQ(served.get(), 0);
    EXPECT_EQ(session, 0xC0FFEE01u);

    // Nobody listens on this port, and the push reports that as 1 instead of throwing.
    commtest::ClosedPort closed;
    server.setWorkstation("127.0.0.1", closed.port());
    EXPECT_EQ(tqpserver::pushMessageRequest(server, 1), 1);
}

TEST(MessageRequest, OtherVersionMissingOrShortRecordGivesTwo)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each row breaks one thing only. The version 2 row has a full 4-byte payload, so the version
    // alone causes the refusal; the last row has the right version but 2 bytes where 4 are read.
    const Case cases[] = {
        {"version 2", commtest::rawBatch({commtest::headRecord(26, 2), Bytes().u32(5).record(1)})},
        {"no record 1", commtest::rawBatch({commtest::headRecord(26, 1)})},
        {"short record", commtest::rawBatch({commtest::headRecord(26, 1), Bytes().u16(5).record(1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        commtest::Pushed pushed;
        auto connection = pushed.accept(c.bytes);
        ASSERT_TRUE(connection);
        // A start value that none of the payloads holds, to show that a refused request leaves the
        // output untouched.
        unsigned int session = 77;
        EXPECT_EQ(connection->getMessageRequest(&session), 2);
        EXPECT_EQ(session, 77u);
    }
}

// ---- command 30 ----

class Messages : public ::testing::Test {
protected:
    // The port is known only once the server runs, and the tests pass it to their clients. The
    // framework builds a new fixture for each test, so queued messages and recorded arrivals do
    // not leak from one test into the next.
    void SetUp() override { server.start(); }
    tqpserver::TestServer server;
};

TEST_F(Messages, QueuedMessagesArriveInOrderOnce)
{
    const std::vector<trans::ClientMessage> queued = {sample(1, "first"), sample(2, "second"), sample(3, "third")};
    tqpserver::queueClientMessages(server, "tok", queued);
    // Messages are queued per token. This one must not turn up among the three fetched for "tok".
    tqpserver::queueClientMessages(server, "other", {sample(4, "not mine")});

    CTQPCommClass object("127.0.0.1", server.port(), 4);
    // Starts with the opposite of the expected value, so the success checked below must have been
    // written by the call.
    trans::returnValues code = trans::RETURN_VALUE_FAILURE;
    const std::vector<trans::ClientMessage> got = object.getClientMessage("tok", code);
    EXPECT_EQ(code, trans::RETURN_VALUE_OK);
    // Has to stop the test on a mismatch, because the loop uses the same index for queued, which
    // holds three.
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i)
        expectSame(got[i], queued[i]);
    const auto arrival = server.waitFor<tqpserver::ClientMessagesArrival>(tqpserver::kCmdClientMessages);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->token, "tok");
    EXPECT_EQ(server.waitForArrival(tqpserver::kCmdClientMessages)->version, 2);

    // Served once: now none wait, and the count 0 is a success.
    code = trans::RETURN_VALUE_FAILURE;
    EXPECT_TRUE(object.getClientMessage("tok", code).empty());
    EXPECT_EQ(code, trans::RETURN_VALUE_OK);
}

TEST(ClientMessages, RepliesThatEndEarly)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        size_t count;
        trans::returnValues code;
    };
    // What was read before the reply ended is still handed back: with 3 announced and 2 sent the
    // caller gets 2 messages together with a failure code. A caller must therefore look at the
    // code, not at the size, to know whether the list is complete.
    const Case cases[] = {
        {"count 0", countBatch(0), 0, trans::RETURN_VALUE_OK},
        {"3 announced, 2 sent", countBatch(3) + messageBatch(sample(1, "a")) + messageBatch(sample(2, "b")), 2,
         trans::RETURN_VALUE_FAILURE},
        {"no count", commtest::rawBatch({commtest::headRecord(30, 2)}), 0, trans::RETURN_VALUE_FAILURE},
        // Read as u16: the server's i16 -1 announces 65535, and nothing is reserved.
        {"count -1", countBatch(0xFFFF) + messageBatch(sample(1, "a")), 1, trans::RETURN_VALUE_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        commtest::OnePeer peer(c.reply);
        CTQPCommClass object("127.0.0.1", peer.port(), 4);
        // Preset to the value that is not expected, so a call that forgot to set the code would
        // fail in every row.
        trans::returnValues code = c.code == trans::RETURN_VALUE_OK ? trans::RETURN_VALUE_FAILURE
                                                                     : trans::RETURN_VALUE_OK;
        EXPECT_EQ(object.getClientMessage("tok", code).size(), c.count);
        EXPECT_EQ(code, c.code);
        // The request is the same whatever the reply looks like: the head record for command 30 in
        // version 2, then the token alone.
        EXPECT_EQ(commtest::recordsOf(peer.request()),
                  (std::vector<std::vector<uint8_t>>{commtest::headRecord(30, 2), Bytes().str("tok").record(1)}));
    }
}

TEST(ClientMessages, MessageCutShortThrowsAfterTheConnectionIsClosed)
{
    std::vector<uint8_t> cut = messageBatch(sample(1, "a"));
    // The record loses its last field: the version-2 reader runs out.
    const auto whole = commtest::recordsOf(cut).at(0);
    // recordsOf gives whole records. The 5 header bytes are taken off because record(1) puts a new
    // header in front, and the 4 bytes at the end are the field being removed. Without the new
    // header the record itself would look damaged, not just its content.
    const std::vector<uint8_t> shortened(whole.begin() + 5, whole.end() - 4);
    cut = commtest::rawBatch({Bytes{shortened}.record(1)});

    uint16_t port = 0;
    // The socket listens before the thread starts, so the client can connect even if accept4 has
    // not been reached yet.
    Fd listening = commtest::listenLoopback(port);
    auto peer = std::async(std::launch::async, [&] {
        Fd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        commtest::readBatch(connection.get());
        // Two messages are announced and the first is whole, so the exception arises at the
        // second, after one has already been read.
        transtest::writeAll(connection.get(), countBatch(2) + messageBatch(sample(1, "a")) + cut);
        // The descriptor goes back through the future and stays open on this side. The end of
        // stream seen later can then only come from the client.
        return connection;
    });
    const CTQPCommClass object("127.0.0.1", port, 4);
    trans::returnValues code = trans::RETURN_VALUE_OK;
    // object lives until the end of the test, so the close checked below is done by the call while
    // it fails and not by the destructor.
    EXPECT_THROW(object.getClientMessage("tok", code), const char*);
    Fd connection = peer.get();
    pollfd entry{connection.get(), POLLIN, 0};
    // End of stream also makes a socket readable. The wait is limited to 10 seconds, and the recv
    // that follows does not block, so a connection left open fails the test instead of hanging it.
    // A recv result of 0 means the other side closed in order.
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(connection.get(), &byte, 1, MSG_DONTWAIT), 0) << "closed by the workstation";
}

TEST(ClientMessages, UnreachableServer)
{
    commtest::ClosedPort closed;
    CTQPCommClass object("127.0.0.1", closed.port(), 4);
    trans::returnValues code = trans::RETURN_VALUE_OK;
    EXPECT_TRUE(object.getClientMessage("tok", code).empty());
    EXPECT_EQ(code, trans::RETURN_VALUE_FAILURE);
    EXPECT_EQ(object.sendClientMessageResult("tok", "m", 1), 2);
    // The first text is emptied although no connection came about, so a caller cannot keep an
    // earlier value across a failed call. Outputs that are not wanted may be null.
    std::string text = "kept";
    EXPECT_EQ(object.getSimpleClientAction("a", "b", &text, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(text, "");
}

// ---- command 31 ----

TEST(ClientMessageResult, MessageIdTravelsBeforeTheToken)
{
    // The peer is given no reply, yet the call gives 0: the client sends the result and does not
    // need an answer.
    commtest::OnePeer peer;
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    EXPECT_EQ(object.sendClientMessageResult("t", "m", 1), 0);
    EXPECT_EQ(commtest::recordsOf(peer.request()),
              (std::vector<std::vector<uint8_t>>{commtest::headRecord(31, 1), Bytes().u32(1).str("m").str("t").record(1)}));
}

TEST_F(Messages, ResultArrivesWithItsPeer)
{
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    EXPECT_EQ(object.sendClientMessageResult("tok", "LOGOUT", -7), 0);
    // Since the client does not wait for an answer, the server may still be reading when the call
    // returns; waitFor bridges that gap. The result -7 has to come back with its sign although the
    // field is written as 32 plain bits.
    const auto arrival = server.waitFor<tqpserver::ClientMessageResultArrival>(tqpserver::kCmdClientMessageResult);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->peer.to_string(), "127.0.0.1");
    EXPECT_EQ(arrival->token, "tok");
    EXPECT_EQ(arrival->messageId, "LOGOUT");
    EXPECT_EQ(arrival->result, -7);
}

// ---- command 33 ----

TEST_F(Messages, SimpleClientActionRoundTrips)
{
    // 0xFFFE has the top bit set, which shows that the 16-bit value is not turned into a negative
    // number on its way.
    server.setAnswer(tqpserver::kCmdSimpleClientAction,
                     tqpserver::SimpleClientActionAnswer{{}, "one", 0xFFFE, "three", 4});
    CTQPCommClass object("127.0.0.1", server.port(), 4);
    std::string text1;
    uint16_t value1 = 0;
    std::string text2;
    uint16_t value2 = 0;
    EXPECT_EQ(object.getSimpleClientAction("a", "b", &text1, &value1, &text2, &value2), 0);
    EXPECT_EQ(text1, "one");
    EXPECT_EQ(value1, 0xFFFE);
    EXPECT_EQ(text2, "three");
    EXPECT_EQ(value2, 4);
    const auto arrival = server.waitFor<tqpserver::SimpleClientActionArrival>(tqpserver::kCmdSimpleClientAction);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->first, "a");
    EXPECT_EQ(arrival->second, "b");
    EXPECT_EQ(arrival->peer, "127.0.0.1");

    server.setAnswer(tqpserver::kCmdSimpleClientAction,
                     tqpserver::droppingAnswer<tqpserver::SimpleClientActionAnswer>());
    // The same object is used again after a success. A server that drops the connection without a
    // reply gives 2, the same result as an unreachable one.
    EXPECT_EQ(object.getSimpleClientAction("a", "b", &text1, &value1, &text2, &value2), 2);
}

TEST(SimpleClientAction, ReplyCutShortThrowsToTheCaller)
{
    // The record ends after the first text and the first number. Both are read although their
    // outputs are null, and the second text is where the data runs out. Unlike a missing reply,
    // which gives 2, this reaches the caller as an exception, and text2 keeps its value.
    commtest::OnePeer peer(commtest::rawBatch({Bytes().str("one").u16(1).record(1)}));
    CTQPCommClass object("127.0.0.1", peer.port(), 4);
    std::string text2 = "kept";
    EXPECT_THROW(object.getSimpleClientAction("a", "b", nullptr, nullptr, &text2, nullptr), const char*);
    EXPECT_EQ(text2, "kept");
}

// ---- hand-over target set locally ----

TEST(SimpleClientHandOverTransfer, TheJobGoesToTheGivenHandOverPoint)
{
    // Two receivers take part: the hand-over point gets the file, and the server gets the report
    // about the result.
    tqpserver::TestServer server;
    server.start();
    pushtest::Workstation point;
    transtest::TempDir dir;
    const std::string job = dir.path() + "/Pellora-job";
    const std::vector<uint8_t> bytes = pushtest::patternBytes(12345);
    pushtest::writeFile(job, bytes);
    const std::string target = dir.path() + "/received";
    std::string pointTicket;
    // The ticket request has to be read before the file, as it comes first on the connection. A
    // wrong command or a refused ticket gives -1 and nothing is stored.
    auto stored = point.serveNext([&](CTQPCommClass& connection) {
        unsigned int size = 0;
        if (connection.getseqNumber() != 24 || connection.getHandOverTicketFileRequest(pointTicket, size) != 0)
            return -1;
        return connection.getHandOverTicketFile(true, pushtest::widen(target), nullptr, nullptr, nullptr, nullptr,
                                                {});
    });

    CTQPCommClass holder;
    // sendHandOverTicketFile takes no ticket and no hand-over point, so both have to be set on the
    // same object beforehand. The last port is that of the server which is told the result.
    EXPECT_EQ(holder.setSimpleClientHandOverTransfer("ticket-5", "127.0.0.1", point.port(), server.port()), 0);
    EXPECT_EQ(holder.sendHandOverTicketFile(pushtest::widen(job), "127.0.0.1", server.port(), L"u", L"d", {}), 0);
    // Wait for the receiving side before looking at pointTicket and the target file, since both
    // are written by the handler.
    EXPECT_EQ(stored.get(), 0);
    EXPECT_EQ(pointTicket, "ticket-5");
    EXPECT_EQ(pushtest::fileBytes(target), bytes);
    EXPECT_TRUE(std::filesystem::exists(job)) << "the hand-over flag stays unset";
    const auto report = server.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->ticketId, "ticket-5");
    EXPECT_EQ(report->result, trans::HANDOVER_OK);
}

} // namespace
