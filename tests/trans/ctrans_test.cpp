// The transport over loopback, against its own listener and raw socket peers.
#include "common/trans/CTQPCommClass/ByteOrder.h"
#include "common/trans/CTQPCommClass/CTrans.h"

#include "tests/support/testutil/BlockedThread.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/SocketPair.h"
#include "tests/trans/TransportPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>

using trans::CTQPMessage;
using trans::CTrans;
using transtest::Fd;
using transtest::StatusLog;

namespace {

using Bytes = std::vector<uint8_t>;

// A listener of the library on an ephemeral loopback port.
struct Listener {
    // Passive side of the tests: its getConnection returns a plain descriptor, which a test wraps
    // either in a CTrans to use the library's reading and writing, or in an Fd to see the raw
    // bytes.
    CTrans socket;
    uint16_t port = 0;
    Listener()
    {
        // Port 0 lets the system choose a free port, so the number is known only after the bind.
        // The checks are EXPECT because a fatal ASSERT returns from its function, which GoogleTest
        // does not allow in a constructor.
        EXPECT_EQ(socket.createListener("127.0.0.1", 0, 0, ""), 0);
        port = socket.getBoundPort();
        EXPECT_NE(port, 0);
    }
};

// Builds a stored record holding one text, ready for CTrans::setMessage. The extra 2 is the text's
// count field, so the provisional length is already right for short texts.
std::unique_ptr<CTQPMessage> record(uint8_t index, const std::string& text)
{
    auto message = std::make_unique<CTQPMessage>();
    message->createMessage(static_cast<uint32_t>(text.size() + 2));
    message->addString(text);
    message->embedIndex(index);
    message->messageStore();
    return message;
}

// The bytes of a batch holding these records, with the right checksum.
Bytes batchBytes(const std::vector<Bytes>& records, int checksumDelta = 0)
{
    // The records are joined first because the head needs their total length and checksum. The
    // count is a single byte, so at most 255 records can be described; a nonzero checksumDelta
    // makes the head disagree with the records on purpose.
    Bytes body;
    for (const auto& r : records)
        body.insert(body.end(), r.begin(), r.end());
    Bytes out(9);
    trans::BatchHeader{static_cast<uint8_t>(records.size()), static_cast<uint32_t>(body.size()),
                       trans::batchChecksum(body.data(), body.size()) + checksumDelta}
        .writeTo(out.data());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Raw counterpart of record(): the payload is taken as it is, with no text count in front. A
// payload of 3 bytes gives the length 8.
Bytes recordBytes(uint8_t index, const Bytes& payload)
{
    Bytes out(5);
    trans::MessageFrameHeader{index, static_cast<uint32_t>(payload.size() + 5)}.writeTo(out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// An error reply is bare text with a closing zero and no batch head: "TQP - Unknown Command" is 21
// characters, so 22 bytes.
Bytes errorReply(const std::string& text)
{
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Waits (bounded) until the thread has published its id and sits in poll.
bool waitUntilInPoll(const std::atomic<pid_t>& tid)
{
    // The id has to be there first, since zero names no thread whose state could be looked up.
    return testutil::WaitUntil([&] { return tid != 0; })
           && testutil::WaitUntilBlockedIn(tid, testutil::PollSyscalls());
}

} // namespace

TEST(CTrans, BatchRoundTripsThroughTheListener)
{
    Listener listener;
    StatusLog clientLog;
    CTrans client("127.0.0.1", listener.port);
    ASSERT_TRUE(client.openConnection(2, clientLog.callback()));
    // The client's connect has already succeeded at this point: the system completes it in the
    // listener's queue, so one thread can play both ends.
    CTrans server(listener.socket.getConnection(0));

    client.setMessage(trans::createSeqMessage(27, 3));
    client.setMessage(record(1, "first"));
    client.setMessage(record(1, "second"));
    client.setMessage(record(2, "item"));
    ASSERT_TRUE(client.sendMessages(clientLog.callback()));

    StatusLog serverLog;
    ASSERT_TRUE(server.getMessages(serverLog.callback(), "op"));
    EXPECT_EQ(server.getConnectedPeerIP(), "127.0.0.1");
    auto head = server.getMessageIX(0);
    ASSERT_TRUE(head);
    // createSeqMessage(27, 3) puts its second argument first, so 3 is read before 27.
    EXPECT_EQ(head->getShort(), 3);
    EXPECT_EQ(head->getShort(), 27);
    EXPECT_TRUE(server.hasMessageIX(1));
    // getMessageIX hands out the oldest record with this index and removes it. Repeated calls
    // therefore walk through equal indices in the order they were sent, until null says that none
    // is left.
    auto first = server.getMessageIX(1);
    auto second = server.getMessageIX(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getString(), "first");
    EXPECT_EQ(second->getString(), "second");
    EXPECT_FALSE(server.getMessageIX(1));
    EXPECT_FALSE(server.hasMessageIX(1));
    EXPECT_TRUE(server.getMessageIX(2));

    // The reply goes back over the same connection, with the two objects changing roles.
    server.setMessage(record(1, "reply"));
    ASSERT_TRUE(server.sendMessages(serverLog.callback()));
    ASSERT_TRUE(client.getMessages(clientLog.callback(), "op"));
    auto reply = client.getMessageIX(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getString(), "reply");
    // Status callbacks report failures; a successful exchange leaves both logs empty.
    EXPECT_TRUE(clientLog.entries.empty());
    EXPECT_TRUE(serverLog.entries.empty());
}

TEST(CTrans, SentBatchBytesOnTheWire)
{
    Listener listener;
    CTrans client("127.0.0.1", listener.port);
    ASSERT_TRUE(client.openConnection(2, {}));
    // Taken as a plain descriptor, so that the bytes are compared before any library code has
    // decoded them.
    Fd peer(listener.socket.getConnection(0));

    // An empty batch is nine bytes of zeros.
    ASSERT_TRUE(client.sendMessages({}));
    EXPECT_EQ(transtest::readExact(peer.get(), 9), Bytes(9, 0));

    client.setMessage(trans::createSeqMessage(11, 1)); // 9 bytes
    auto twelve = std::make_unique<CTQPMessage>();     // 12 bytes
    // The payload is 4 + 2 + 1 = 7 bytes, which with the record head gives 12, the 0x0C below.
    twelve->createMessage(7);
    twelve->addInteger(0xA1B2C3D4);
    twelve->addShort(0xFFEE);
    twelve->addChar(0x99);
    twelve->embedIndex(1);
    twelve->messageStore();
    client.setMessage(std::move(twelve));
    ASSERT_TRUE(client.sendMessages({}));

    const Bytes records = {0x00, 0x09, 0, 0, 0, 0x01, 0x00, 0x0B, 0x00,
                           0x01, 0x0C, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE, 0xFF, 0x99};
    // The checksum and the total length, 9 + 12 = 21, cover the records including their own heads,
    // but not the nine bytes of the batch head.
    const uint32_t sum = trans::batchChecksum(records.data(), records.size());
    Bytes expected = {2, 21, 0, 0, 0};
    expected.resize(9);
    ByteOrder::storeLE32(expected.data() + 5, sum);
    expected.insert(expected.end(), records.begin(), records.end());
    EXPECT_EQ(transtest::readExact(peer.get(), expected.size()), expected);
}

TEST(CTrans, LargestBatchIsAcceptedAndOneByteMoreGetsTheErrorReply)
{
    Listener listener;
    {
        Fd peer = transtest::connectTo(listener.port);
        CTrans server(listener.socket.getConnection(0));
        // The limit applies to the total length in the batch head: 127995 payload bytes plus the
        // record head make exactly 128000, and the nine bytes in front are not counted.
        const Bytes big = recordBytes(1, Bytes(trans::TQP_MAX_MESSAGE_SIZE - 5, 0xAB));
        ASSERT_TRUE(transtest::writeAll(peer.get(), batchBytes({big})));
        StatusLog log;
        ASSERT_TRUE(server.getMessages(log.callback(), "op"));
        auto message = server.getMessageIX(1);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->getMessageLen(), trans::TQP_MAX_MESSAGE_SIZE);
    }
    {
        Fd peer = transtest::connectTo(listener.port);
        CTrans server(listener.socket.getConnection(0));
        Bytes head(9);
        // Just the head is sent. The refusal must come from the announced length alone, without
        // waiting for records that never arrive.
        trans::BatchHeader{1, trans::TQP_MAX_MESSAGE_SIZE + 1, 0}.writeTo(head.data());
        ASSERT_TRUE(transtest::writeAll(peer.get(), head));
        StatusLog log;
        EXPECT_FALSE(server.getMessages(log.callback(), "op"));
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].text, "op CTrans::getMessages raw_total_data_len > TQP_MAX_MESSAGE_SIZE");
        EXPECT_EQ(log.entries[0].level, 2);
        // readToEnd needs the end of the stream, so the server has to close before the reply is
        // read.
        server.closeConnection();
        EXPECT_EQ(transtest::readToEnd(peer.get()), errorReply("TQP - Unknown Command"));
    }
}

TEST(CTrans, ErrorReplyUsesTheSetTextCutTo127Bytes)
{
    Listener listener;
    Fd peer = transtest::connectTo(listener.port);
    CTrans server(listener.socket.getConnection(0));
    server.setErrorText(std::string(200, 'e'));
    Bytes head(9);
    // 200000 is over the 128000 limit, which is what triggers the reply. The 200 character text is
    // cut to 127, so with its closing zero the reply is 128 bytes.
    trans::BatchHeader{1, 200000, 0}.writeTo(head.data());
    ASSERT_TRUE(transtest::writeAll(peer.get(), head));
    EXPECT_FALSE(server.getMessages({}, nullptr));
    server.closeConnection();
    EXPECT_EQ(transtest::readToEnd(peer.get()), errorReply(std::string(127, 'e')));
}

TEST(CTrans, ChecksumMismatchFailsWithoutReply)
{
    Listener listener;
    Fd peer = transtest::connectTo(listener.port);
    CTrans server(listener.socket.getConnection(0));
    // The record is 01 08 00 00 00 01 02 03 with the sum 15; the head carries 16.
    ASSERT_TRUE(transtest::writeAll(peer.get(), batchBytes({recordBytes(1, {1, 2, 3})}, +1)));
    StatusLog log;
    EXPECT_FALSE(server.getMessages(log.callback(), "sendPrintSpoolDone"));
    // The second argument of getMessages is put in front of the logged text, so the log tells
    // which operation failed.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"sendPrintSpoolDone CTrans::getMessages checksum error"});
    server.closeConnection();
    EXPECT_TRUE(transtest::readToEnd(peer.get()).empty());
}

TEST(CTrans, ReceiveEdgeCases)
{
    Listener listener;
    Fd peer = transtest::connectTo(listener.port);
    CTrans server(listener.socket.getConnection(0));

    // An empty batch is an empty list.
    ASSERT_TRUE(transtest::writeAll(peer.get(), batchBytes({})));
    EXPECT_TRUE(server.getMessages({}, nullptr));
    EXPECT_FALSE(server.hasMessageIX(0));

    // Bytes after the last counted record are ignored.
    Bytes batch = batchBytes({recordBytes(1, {7}), recordBytes(2, {8})});
    // Lowering the count leaves the total length and the checksum valid, because the checksum does
    // not cover the head. The receiver still takes both records off the stream, and the next batch
    // starts where it should.
    batch[0] = 1;
    ASSERT_TRUE(transtest::writeAll(peer.get(), batch));
    EXPECT_TRUE(server.getMessages({}, nullptr));
    EXPECT_TRUE(server.hasMessageIX(1));
    EXPECT_FALSE(server.hasMessageIX(2));

    // A count beyond the records: the records cut so far stay, the text is thrown.
    batch[0] = 3;
    ASSERT_TRUE(transtest::writeAll(peer.get(), batch));
    try {
        // The count is 3 but two records are there, so the third cut finds nothing. The failure
        // arrives as a thrown const char*, not as a false return, and a handler for std::exception
        // would not catch it.
        server.getMessages({}, nullptr);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Reading out of scope");
    }
    EXPECT_TRUE(server.hasMessageIX(1));
    EXPECT_TRUE(server.hasMessageIX(2));

    // A peer closing in the middle of the records: no reply.
    Bytes cut = batchBytes({recordBytes(1, Bytes(100, 1))});
    // The whole batch is 9 + 105 = 114 bytes; 50 of them leave 41 of the 105 announced record
    // bytes. The shutdown below closes the sending direction only, so the peer could still receive
    // a reply if one were sent.
    cut.resize(50);
    ASSERT_TRUE(transtest::writeAll(peer.get(), cut));
    ::shutdown(peer.get(), SHUT_WR);
    StatusLog log;
    EXPECT_FALSE(server.getMessages(log.callback(), "op"));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"op CTrans::getMessages get raw data failed"});
    server.closeConnection();
    EXPECT_TRUE(transtest::readToEnd(peer.get()).empty());
}

// A server may think about its answer longer than a header field may take: the first
// byte of its reply has the content's bound. Scaled: header 200 ms, content 20 s.
TEST(CTrans, ServerReplyMayTakeTheContentBoundForItsFirstByte)
{
    Listener listener;
    StatusLog clientLog;
    CTrans client("127.0.0.1", listener.port);
    // With these bounds a first byte held to the header's limit would fail after 200 ms, well
    // before the reply is sent.
    client.setReadTimeouts(200, 20000);
    ASSERT_TRUE(client.openConnection(2, clientLog.callback()));
    CTrans server(listener.socket.getConnection(0));
    client.setMessage(record(1, "request"));
    ASSERT_TRUE(client.sendMessages(clientLog.callback()));
    StatusLog serverLog;
    ASSERT_TRUE(server.getMessages(serverLog.callback(), "op"));
    ASSERT_TRUE(server.getMessageIX(1));

    std::thread slowServer([&] {
        // The server's thinking time, five header bounds long.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        server.setMessage(record(1, "ticket"));
        server.sendMessages(serverLog.callback());
    });
    const bool received = client.getMessages(clientLog.callback(), "op");
    // The join comes before the fatal checks: an ASSERT that returned with the thread still
    // joinable would end the whole process through std::terminate.
    slowServer.join();
    ASSERT_TRUE(received);
    auto reply = client.getMessageIX(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getString(), "ticket");
}

// The workstation gives up on a silent server without writing anything into its
// connection: no error reply lands in the server's stream.
TEST(CTrans, ReplyThatTimesOutWritesNothingToTheServer)
{
    Listener listener;
    StatusLog clientLog;
    CTrans client("127.0.0.1", listener.port);
    // Both bounds are short because the first byte of a reply is held to the content's bound, not
    // the header's.
    client.setReadTimeouts(200, 200);
    ASSERT_TRUE(client.openConnection(2, clientLog.callback()));
    CTrans server(listener.socket.getConnection(0));
    client.setMessage(record(1, "request"));
    ASSERT_TRUE(client.sendMessages(clientLog.callback()));
    StatusLog serverLog;
    ASSERT_TRUE(server.getMessages(serverLog.callback(), "op"));

    EXPECT_FALSE(client.getMessages(clientLog.callback(), "op"));
    client.closeConnection();
    // Larger than the 22-byte error reply, so a reply sent by mistake would show up here in full.
    // The accepted side in SilentPeerTimesOutWhileWaitingInPoll does send that reply after its
    // timeout.
    uint8_t stray[64];
    uint32_t count = 0;
    EXPECT_EQ(server.iGetSomeData(stray, sizeof stray, 5000, &count), 0);  // end of stream, no bytes
    EXPECT_EQ(count, 0u);
}

TEST(CTrans, SilentPeerTimesOutWhileWaitingInPoll)
{
    Listener listener;
    Fd peer = transtest::connectTo(listener.port);
    CTrans server(listener.socket.getConnection(0));
    // Long enough for the check below to find the thread in poll before the bound runs out.
    server.setReadTimeouts(1500, 1500);

    std::atomic<pid_t> tid{0};
    StatusLog log;
    bool result = true;
    std::thread receiver([&] {
        // The kernel's thread id, which differs from std::thread::id. It is published before the
        // receive starts, so the test thread knows whom to watch.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = server.getMessages(log.callback(), "op");
    });
    // EXPECT instead of ASSERT, so that a failure here still reaches the join.
    EXPECT_TRUE(waitUntilInPoll(tid));
    receiver.join();
    // result and log are plain objects written by the receiver; reading them is correct only after
    // the join.
    EXPECT_FALSE(result);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "op CTrans::getMessages get message count failed");
    EXPECT_EQ(log.entries[0].level, 2);
    // The server keeps its connection open here, so there is no end of stream to read to; exactly
    // the 21 characters and the closing zero are asked for.
    EXPECT_EQ(transtest::readExact(peer.get(), 22), errorReply("TQP - Unknown Command"));
}

namespace {
// Atomic because the handler adds to it on the receiver's thread while the test thread reads it.
// It is not reset, so the test works with the difference to an earlier value.
std::atomic<int> g_signals{0};
void countSignal(int)
{
    ++g_signals;
}
} // namespace

TEST(CTrans, SignalDuringReceiveDoesNotFailIt)
{
    struct sigaction action {};
    action.sa_handler = countSignal; // no SA_RESTART: poll returns EINTR
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // Signal handling belongs to the whole process, so the previous action is kept and put back at
    // the end of the test.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    Listener listener;
    Fd peer = transtest::connectTo(listener.port);
    CTrans server(listener.socket.getConnection(0));
    std::atomic<pid_t> tid{0};
    bool result = false;
    std::thread receiver([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = server.getMessages({}, nullptr);
    });
    ASSERT_TRUE(waitUntilInPoll(tid));
    const int before = g_signals;
    // Standard signals do not queue: each one is delivered before the next is sent,
    // and the receiver is back in poll before it gets the next.
    const auto interrupt = [&](int delivered) {
        ::pthread_kill(receiver.native_handle(), SIGUSR1);
        testutil::WaitUntil([&] { return g_signals - before >= delivered; });
        waitUntilInPoll(tid);
    };
    for (int i = 1; i <= 3; ++i)
        interrupt(i);
    // Half the head, more signals, then the rest.
    const Bytes batch = batchBytes({recordBytes(1, {42})});
    // Three of 15 bytes: the count and half of the four-byte length. The next signal thus
    // interrupts a read that already holds data, and those bytes must not be lost when it goes on.
    ASSERT_TRUE(transtest::writeAll(peer.get(), batch.data(), 3));
    waitUntilInPoll(tid);
    interrupt(4);
    ASSERT_TRUE(transtest::writeAll(peer.get(), batch.data() + 3, batch.size() - 3));
    receiver.join();
    EXPECT_GE(g_signals - before, 4);
    EXPECT_TRUE(result);
    auto message = server.getMessageIX(1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->getChar(), 42);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(CTrans, RefusedConnectIsSilent)
{
    // A bound socket that does not listen answers a connect with a reset.
    Fd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is zero here, so the system picks one and getsockname tells which. As long as the
    // socket stays bound, no other program can start listening there and accept the connect.
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    StatusLog log;
    CTrans client("127.0.0.1", ntohs(address.sin_port));
    EXPECT_FALSE(client.openConnection(2, log.callback()));
    // A refused connect leaves no text, unlike a timeout or a failed look-up, so a caller has to
    // go by the return value.
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(client.getConnectedPeerIP(), "");
}

TEST(CTrans, ConnectToAFullBacklogTimesOut)
{
    Fd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The smallest queue there is; on Linux a backlog of 0 still has room for one finished
    // connection, which the filler takes.
    ASSERT_EQ(::listen(listening.get(), 0), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);

    // Fill the queue; nothing is ever accepted.
    Fd filler = transtest::connectTo(port);
    ASSERT_GE(filler.get(), 0);
    // Non-blocking, because this connect may never finish; its result is ignored for the same
    // reason.
    Fd second(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(second.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));

    StatusLog log;
    CTrans client("127.0.0.1", port);
    // Linux drops new connection requests while the queue is full instead of refusing them, so the
    // client hears nothing and runs into its own time limit.
    EXPECT_FALSE(client.openConnection(1, log.callback()));
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "CTrans::iSocketConnect select timeout (127.0.0.1)");
    EXPECT_EQ(log.entries[0].level, 2);
}

TEST(CTrans, EmptyHostReportsTwoTexts)
{
    StatusLog log;
    CTrans client(std::string(), 5000);
    EXPECT_FALSE(client.openConnection(1, log.callback()));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0].text, "resolveDNSl unable to resolve empty string");
    // An empty name has level 3, whereas a look-up that fails for a given name is logged with
    // level 2.
    EXPECT_EQ(log.entries[0].level, 3);
    EXPECT_EQ(log.entries[1].text, "CTrans::iSocketConnect resolveDNSl failed ()");
    EXPECT_EQ(log.entries[1].level, 2);
    // Closing succeeds even though no connection was made.
    EXPECT_TRUE(client.closeConnection());
}

TEST(CTrans, LocalBindAddressAndReconnect)
{
    Listener listener;
    CTrans client("127.0.0.2");
    client.setClientAddress("127.0.0.1");
    client.setClientPort(listener.port);
    ASSERT_TRUE(client.openConnection(2, {}));
    {
        CTrans server(listener.socket.getConnection(0));
        EXPECT_EQ(server.getConnectedPeerIP(), "127.0.0.2");
    }
    EXPECT_TRUE(client.closeConnection());
    // The same object connects a second time after a close, without its destination being set
    // again.
    ASSERT_TRUE(client.openConnection(0, {}));
    CTrans server(listener.socket.getConnection(0));
    client.setMessage(record(1, "again"));
    ASSERT_TRUE(client.sendMessages({}));
    ASSERT_TRUE(server.getMessages({}, nullptr));
    EXPECT_TRUE(server.hasMessageIX(1));
}

TEST(CTrans, BatchOfMoreThan255RecordsIsRefused)
{
    Listener listener;
    CTrans client("127.0.0.1", listener.port);
    ASSERT_TRUE(client.openConnection(2, {}));
    CTrans server(listener.socket.getConnection(0));
    // The record count is one byte on the wire, so 256 records would be announced as 0.
    for (int i = 0; i < 256; ++i)
        client.setMessage(record(1, "x"));
    EXPECT_FALSE(client.sendMessages({}));
    // Nothing of it went out: the next batch is the first the server reads.
    client.setMessage(record(7, "next"));
    ASSERT_TRUE(client.sendMessages({}));
    ASSERT_TRUE(server.getMessages({}, nullptr));
    // The refused records are also gone from the sender: had they stayed queued, they would arrive
    // together with this one.
    EXPECT_FALSE(server.hasMessageIX(1));
    EXPECT_TRUE(server.hasMessageIX(7));
}

TEST(CTrans, SendStopsAtTheFirstFailure)
{
    Listener listener;
    CTrans client("127.0.0.1", listener.port);
    ASSERT_TRUE(client.openConnection(2, {}));
    {
        // The server end goes away with a reset.
        Fd server(listener.socket.getConnection(0));
        // Lingering switched on with a time of zero makes the close at the end of this block send
        // a reset instead of an orderly end.
        const linger hard{1, 0};
        ::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    StatusLog log;
    // A send can still succeed while the reset is on its way, since the data only has to fit the
    // local buffer. The loop therefore sends until one call fails, clearing the log each time so
    // that it holds the entries of that last call alone.
    const bool sent = !testutil::WaitUntil([&] {
        log.entries.clear();
        client.setMessage(record(1, "lost"));
        return !client.sendMessages(log.callback());
    });
    EXPECT_FALSE(sent);
    // One entry means that sending ended with the batch head: trying the records as well would
    // have logged more.
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "CTrans::sendMessages send message count failed");
    EXPECT_EQ(log.entries[0].level, 2);
}

TEST(CTrans, ShortSendsAreCompleted)
{
    testutil::SocketPair pair;
    // With buffers this small the batch of 9 + 100005 bytes cannot leave in one piece, and the
    // sender has to continue from where the last send stopped.
    const int small = 4096;
    ::setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // release() gives up the pair's ownership, so each descriptor is closed once, by its CTrans.
    CTrans sender(pair.ours.release());
    CTrans receiver(pair.peer.release());
    auto big = std::make_unique<CTQPMessage>();
    big->createMessage(100000);
    // Since 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats. A chunk
    // that is lost or sent twice shifts the pattern and shows up in the comparison, unless its
    // size is a multiple of 256.
    for (int i = 0; i < 100000; ++i)
        big->addChar(static_cast<uint8_t>(i * 7));
    big->embedIndex(1);
    big->messageStore();
    sender.setMessage(std::move(big));

    bool received = false;
    // The reader needs its own thread: with nobody draining the small buffers the sender could not
    // finish.
    std::thread reader([&] { received = receiver.getMessages({}, nullptr); });
    EXPECT_TRUE(sender.sendMessages({}));
    reader.join();
    ASSERT_TRUE(received);
    auto message = receiver.getMessageIX(1);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->getMessageLen(), 100005u);
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ(message->getChar(), static_cast<uint8_t>(i * 7)) << i;
}

TEST(CTrans, DescriptorZeroIsASocketAndClosedOnce)
{
    // Put one end of a pair at descriptor 0 for the duration of the test.
    testutil::SocketPair pair;
    // Keeps the real standard input reachable, because the dup2 below closes whatever is at 0.
    Fd savedStdin(::dup(0));
    ASSERT_EQ(::dup2(pair.ours.get(), 0), 0);
    // Descriptor 0 is now the only one for this end, so closing it really closes the socket.
    pair.ours.reset();
    {
        // Zero is a valid descriptor; a test such as "greater than zero" would take this object
        // for unconnected. The value for no connection is -1.
        CTrans zero(0);
        zero.setMessage(record(1, "z"));
        EXPECT_TRUE(zero.sendMessages({}));
        EXPECT_TRUE(zero.closeConnection());
        // Descriptor 0 is free again; whoever takes it next is not closed by us.
        ASSERT_EQ(::dup2(savedStdin.get(), 0), 0);
    }
    // fcntl gives -1 for a closed descriptor. The object was destroyed at the brace above, after
    // standard input had been put back at 0, so a second close by its destructor would be noticed
    // here.
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
    CTrans reader(pair.peer.release());
    // What was sent before the close can still be read afterwards.
    ASSERT_TRUE(reader.getMessages({}, nullptr));
    EXPECT_TRUE(reader.hasMessageIX(1));
}

TEST(CTrans, ThrownTexts)
{
    CTrans unconnected;
    // Without a connection the batch calls return false, while iGetData below throws. A caller of
    // the lower level has to be ready for a const char* exception.
    EXPECT_FALSE(unconnected.getMessages({}, nullptr));
    EXPECT_FALSE(unconnected.sendMessages({}));
    EXPECT_EQ(unconnected.getConnectedPeerIP(), "");
    uint8_t byte = 0;
    try {
        unconnected.iGetData(&byte, 1, 10);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "iGetData(): Socket operation on invalid socket");
    }
    try {
        unconnected.getConnectedPeerHostname();
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Not yet implemented");
    }
    // messageStore is left out on purpose: until it runs the length is provisional, and setMessage
    // refuses such a record by throwing.
    auto unstored = std::make_unique<CTQPMessage>();
    unstored->createMessage(1);
    unstored->addChar(1);
    try {
        unconnected.setMessage(std::move(unstored));
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Attempting to store a non rewinded message");
    }
    EXPECT_EQ(unconnected.getConnection(0), -1);
    // True even without a connection, so this result says nothing about a peer.
    EXPECT_TRUE(unconnected.checkConnection());
    EXPECT_TRUE(unconnected.dWSAstartup());
}

TEST(CTrans, ListenerFailures)
{
    Listener first;
    CTrans second;
    // createListener returns 0 on success. A port in use and a text that is no address both give
    // 2, so the return value does not tell them apart.
    EXPECT_EQ(second.createListener("127.0.0.1", first.port, 0, "x"), 2);
    EXPECT_EQ(second.createListener("not an address", 0, 0, "x"), 2);
    EXPECT_EQ(second.getBoundPort(), 0);
}

TEST(CTrans, GetMessageReadsOneRecordFromTheSocket)
{
    testutil::SocketPair pair;
    CTrans reader(pair.peer.release());
    // The record goes out without a batch head: getMessage reads one bare record straight from the
    // socket, past the count, total length and checksum that getMessages expects.
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), recordBytes(4, {1, 2})));
    auto message = reader.getMessage();
    ASSERT_TRUE(message);
    // The record comes back unstored, so it can be read but not passed on to setMessage as it is.
    EXPECT_FALSE(message->isStored());
    EXPECT_EQ(message->peekIndex(), 4);
    EXPECT_EQ(message->getShort(), 0x0201);

    Bytes tooLong(5);
    // getMessage has a far lower limit than a batch: 1025 is refused although TQP_MAX_MESSAGE_SIZE
    // is 128000. No payload follows the head, so the refusal rests on the announced length alone.
    trans::MessageFrameHeader{1, 1025}.writeTo(tooLong.data());
    ASSERT_TRUE(transtest::writeAll(pair.ours.get(), tooLong));
    try {
        reader.getMessage();
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "getMessage(): Bad packet recieved");
    }
}
