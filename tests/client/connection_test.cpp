// The connection layer against a recording stand-in for the daemon on its real socket
// path (the tests run in the sandbox).
#include "Common/Client/Connection.h"

#include "tests/support/testutil/StderrCapture.h"
#include "tests/client/PacketFields.h"
#include "Common/LocalPackets.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using clienttest::RunLoopUntil;
using clienttest::TextAt;
using testsupport::FakeDaemon;
using testsupport::RecordedPacket;
using testutil::StderrCapture;

namespace {

// Exercises the client's connection functions over a real Unix socket whose other end is a
// FakeDaemon or, in one test, a forked child. Request tests install an answer for the NOP type,
// open a connection, call ConnectionRPC and then check the return code, the reply buffer and
// whether the connection is still usable. Listener tests first send a listen request, then
// register a callback on a run loop and let the daemon push bytes. Pushes are handled only while
// the test runs that loop. In both groups a broken connection has fSockFD at -1, and further
// requests on it throw.
PacketHeader NopRequest()
{
    PacketHeader nop;
    InitPacketHeader(&nop, kPacketTypeNOP, kPacketNOPSize, true);
    return nop;
}

// The size argument is only what the header claims, while total is how many bytes are really sent.
// They differ on purpose in some cases: size 15 with total 16 sends a whole header that claims to
// be shorter than itself. The total must be at least 16, or the copy below would run past the
// buffer. Bytes after the header are zero, so a 20-byte reply carries result 0.
std::vector<std::uint8_t> HeaderBytes(std::uint32_t magic, std::uint32_t type, std::uint32_t id, std::uint32_t size,
                                      std::size_t total)
{
    std::vector<std::uint8_t> bytes(total, 0);
    const PacketHeader header {magic, type, id, size};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// The NOP answered by `make` (given the request's id) instead of the daemon's reply.
void AnswerNopWith(FakeDaemon& daemon, std::function<std::vector<std::uint8_t>(std::uint32_t id)> make)
{
    // The maker is captured by value because the daemon calls it later, after this function has
    // returned.
    daemon.answer(kPacketTypeNOP, [make](const RecordedPacket& request) {
        return FakeDaemon::Answer {{make(request.id())}};
    });
}

// ConnectionRPC reports a dead connection by throwing rather than by an error code. This turns the
// exception into text so that tests can compare it, and gives "no exception" when the call
// returned normally. A null connection may be passed.
std::string BrokenSocketText(ConnectionState* connection)
{
    PacketHeader nop = NopRequest();
    PacketReply reply {};
    try {
        ConnectionRPC(connection, &nop, &reply.fHeader, sizeof reply);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

} // namespace

TEST(Connection, OpensAnswersAndSaysGoodbye)
{
    FakeDaemon daemon;
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->fMagic, kConnectionStateMagic);

    PacketHeader nop = NopRequest();
    PacketReply reply {};
    // A value the daemon does not send, so the 0 checked below must have come from the reply.
    reply.fResult = 77;
    ASSERT_EQ(ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply), 0);
    EXPECT_EQ(reply.fHeader.fType, kPacketTypeReply);
    EXPECT_EQ(reply.fHeader.fID, nop.fID);
    EXPECT_EQ(reply.fResult, 0);

    // Destroying the pointer closes the connection, which sends the goodbye. The daemon receives
    // it on its own time, so the test has to wait before reading the recorded packets.
    connection.reset();
    ASSERT_TRUE(daemon.waitForType(kPacketTypeGoodbye));
    const RecordedPacket goodbye = daemon.packetsOfType(kPacketTypeGoodbye).at(0);
    // A 16-byte header plus a 32-byte text field. The text fits even with a seven-digit process
    // id: 8 + 7 + 12 = 27 characters.
    EXPECT_EQ(goodbye.size(), 48u);
    EXPECT_EQ(goodbye.id(), 0u);
    EXPECT_EQ(TextAt(goodbye.bytes, 16, 32), "Process " + std::to_string(getpid()) + " signing off");
}

TEST(Connection, NoDaemonGivesTheConnectError)
{
    ConnectionPtr connection;
    const int err = ConnectionOpen(connection);
    // ENOENT means there is no socket file. ECONNREFUSED means a file was left behind but nobody
    // listens on it.
    EXPECT_TRUE(err == ENOENT || err == ECONNREFUSED) << err;
    EXPECT_FALSE(connection);
}

// A socket owner that is not root could be anyone on the machine: nothing may reach it.
TEST(Connection, RefusesADaemonThatIsNotRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    { FakeDaemon folderMaker; }  // leaves the socket's folder in place

    // The child uses this pipe to tell the parent that it is listening. Connecting earlier could
    // fail with a connect error instead of reaching the owner check.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Bound by root, listening as nobody: the peer credentials are the listener's.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, kPelloradSocketPath);
        // Bind fails with EADDRINUSE if the path still exists, even when no process uses it.
        unlink(kPelloradSocketPath);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(2);
        chmod(kPelloradSocketPath, 0777);
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Both come after bind and chmod, which act on root's folder and file, and before
        // listen, which fixes the credentials the client will see.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        if (listen(fd, 5) != 0)
            _exit(4);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(5);
        const int client = accept(fd, nullptr, nullptr);
        char buffer[64];
        // Whatever arrives is reported as the exit status: nothing must.
        const ssize_t n = client >= 0 ? read(client, buffer, sizeof buffer) : -1;
        // Read returns 0 once the client closes without sending, which is the passing case. Status
        // 6 means bytes arrived, and 2 to 5 tell which step of the setup failed.
        _exit(n > 0 ? 6 : 0);
    }
    // With the parent's own write end closed, a child that exits early makes the read below return
    // 0 and fail the assertion. Left open, it would block that read forever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    ConnectionPtr connection;
    EXPECT_EQ(ConnectionOpen(connection), EACCES);
    EXPECT_FALSE(connection);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client sent something to a non-root peer";
}

// The reply is a function and not a byte vector because it must echo the request's id, which is
// known only when the request arrives.
struct BadReplyCase {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::uint32_t id)> reply;
    std::string expected;  // standard error
};

// GoogleTest finds this by overload and prints the case name in failure messages instead of the
// object's raw bytes.
void PrintTo(const BadReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionBadReply : public ::testing::TestWithParam<BadReplyCase> {};

// Every check of a reply header: 22, the exact text, and a connection that is dead.
TEST_P(ConnectionBadReply, Gives22WithItsTextAndBreaksTheConnection)
{
    FakeDaemon daemon;
    AnswerNopWith(daemon, GetParam().reply);
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);

    PacketHeader nop = NopRequest();
    PacketReply reply {};
    StderrCapture capture;
    const int err = ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply);
    const std::string text = capture.finish();
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(text, GetParam().expected);
    // The descriptor is closed and set to -1 as part of the failure, so the next request throws
    // without touching a socket.
    EXPECT_EQ(connection->fSockFD, -1);
    EXPECT_EQ(BrokenSocketText(connection.get()), "Broken socket!");
}

// Each case spoils one header field and leaves the others acceptable, so the message shows which
// check refused it. Types are printed as four characters in memory order: type 2 is the bytes 02
// 00 00 00, and the text ends at the first NUL. The sizes 15 and 4194305 lie one outside the
// accepted range. The oversized case sends only its header, so the refusal cannot depend on the
// body arriving.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConnectionBadReply,
    ::testing::Values(
        BadReplyCase {"BadMagic",
                      [](std::uint32_t id) { return HeaderBytes(0x4B424D58 /* "XMBK" */, 1, id, 20, 20); },
                      "ConnectionRPC: Bad magic (XMBK).\n"},
        BadReplyCase {"WrongType",
                      [](std::uint32_t id) { return HeaderBytes(kPacketMagic, 0x44434241 /* "ABCD" */, id, 20, 20); },
                      "ConnectionRPC: Type wrong (ABCD).\n"},
        BadReplyCase {"PushTypeAsReply",
                      [](std::uint32_t id) { return HeaderBytes(kPacketMagic, kPacketTypeNOP, id, 20, 20); },
                      "ConnectionRPC: Type wrong (\x02).\n"},
        BadReplyCase {"SizeBelowHeader",
                      [](std::uint32_t id) { return HeaderBytes(kPacketMagic, 1, id, 15, 16); },
                      "ConnectionRPC: Bogus packet size (15).\n"},
        BadReplyCase {"SizeAboveFourMiB",
                      [](std::uint32_t id) { return HeaderBytes(kPacketMagic, 14, id, 4194305, 16); },
                      "ConnectionRPC: Bogus packet size (4194305).\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connection, IdMismatchNamesTheRepliesId)
{
    FakeDaemon daemon;
    // The rest of the header is valid, so only the id can be refused. A request with id 3 would be
    // answered with id 10, and the message names the 10.
    AnswerNopWith(daemon, [](std::uint32_t id) { return HeaderBytes(kPacketMagic, 1, id + 7, 20, 20); });
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    PacketHeader nop = NopRequest();
    PacketReply reply {};
    StderrCapture capture;
    EXPECT_EQ(ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply), EINVAL);
    EXPECT_EQ(capture.finish(), "ConnectionRPC: ID mismatch (" + std::to_string(nop.fID + 7) + ").\n");
    EXPECT_EQ(BrokenSocketText(connection.get()), "Broken socket!");
}

// The size limits themselves are accepted: a bare 16-byte reply and a 4 MiB one.
TEST(Connection, AcceptsReplySizesAtTheLimits)
{
    FakeDaemon daemon;
    std::uint32_t size = 16;
    // Size is captured by reference, so one handler serves both limits. The loop must set it
    // before sending the request.
    AnswerNopWith(daemon, [&size](std::uint32_t id) { return HeaderBytes(kPacketMagic, 1, id, size, size); });
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    // Both requests use the same connection, so the first one also has to leave it usable.
    for (const std::uint32_t limit : {16u, 4194304u}) {
        size = limit;
        PacketHeader nop = NopRequest();
        PacketReply reply {};
        EXPECT_EQ(ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply), 0) << limit;
        EXPECT_EQ(reply.fResult, 0);
    }
}

// A data reply read into a 20-byte buffer: the head is kept, the rest read and dropped,
// and the connection stays in step for the next request.
TEST(Connection, DropsTheRestOfALongReply)
{
    FakeDaemon daemon;
    daemon.answer(kPacketTypeNOP, [](const RecordedPacket& request) {
        auto bytes = FakeDaemon::DataReplyPacket(request.id(), std::string(300000, 'x'));
        // Overwrites the result field, which follows the 16-byte header, with a little-endian 5.
        // This shows that the bytes kept are the head of the packet.
        std::memcpy(bytes.data() + 16, "\x05\x00\x00\x00", 4);
        return FakeDaemon::Answer {{bytes}};
    });
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    PacketHeader nop = NopRequest();
    PacketReply reply {};
    ASSERT_EQ(ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply), 0);
    // The header keeps the full size of the packet, not the number of bytes stored. With a 20-byte
    // buffer, 327696 - 20 = 327676 bytes have to be read and dropped.
    EXPECT_EQ(reply.fHeader.fSize, 327696u);
    EXPECT_EQ(reply.fResult, 5);

    daemon.answer(kPacketTypeNOP, FakeDaemon::DefaultAnswer);
    PacketHeader next = NopRequest();
    // Bytes left over from the long reply would be read as this reply's header and fail its
    // checks.
    ASSERT_EQ(ConnectionRPC(connection.get(), &next, &reply.fHeader, sizeof reply), 0);
    EXPECT_EQ(reply.fHeader.fID, next.fID);
}

// A short reply read into a data-reply buffer leaves nothing of an earlier exchange.
TEST(Connection, ShortReplyLeavesNoStaleBytes)
{
    FakeDaemon daemon;
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    // The fill pattern makes untouched bytes visible. The reply fills the first 20 bytes, 16 of
    // header and 4 of result, and everything after them must have been zeroed.
    std::vector<std::uint8_t> buffer(kPacketDataReplySize, 0xAA);
    PacketHeader nop = NopRequest();
    ASSERT_EQ(ConnectionRPC(connection.get(), &nop, reinterpret_cast<PacketHeader*>(buffer.data()), buffer.size()),
              0);
    EXPECT_EQ(clienttest::ValueAt<std::int32_t>(buffer, 16), 0);
    for (std::size_t i = 20; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0) << "stale byte at " << i;
}

TEST(Connection, DaemonClosingTheConnectionGivesEPIPE)
{
    FakeDaemon daemon;
    // No packets and a true flag: the daemon closes the connection instead of answering.
    daemon.answer(kPacketTypeNOP, [](const RecordedPacket&) { return FakeDaemon::Answer {{}, true}; });
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    PacketHeader nop = NopRequest();
    PacketReply reply {};
    EXPECT_EQ(ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply), EPIPE);
    EXPECT_EQ(BrokenSocketText(connection.get()), "Broken socket!");
    // Already shut down: closing sends nothing and reports nothing.
    connection.reset();
}

TEST(Connection, SilentDaemonTimesOut)
{
    FakeDaemon daemon;
    // An empty answer leaves the connection open but sends nothing, so only the timeout can end
    // the call.
    daemon.answer(kPacketTypeNOP, [](const RecordedPacket&) { return FakeDaemon::Answer {}; });
    ConnectionPtr connection;
    ASSERT_EQ(ConnectionOpen(connection), 0);
    PacketHeader nop = NopRequest();
    PacketReply reply {};
    EXPECT_EQ(ConnectionRPC(connection.get(), &nop, &reply.fHeader, sizeof reply, std::chrono::milliseconds(100)),
              ETIMEDOUT);
    // A timeout also breaks the connection. Otherwise a late reply could be read as the answer to
    // the next request.
    EXPECT_EQ(BrokenSocketText(connection.get()), "Broken socket!");
}

TEST(Connection, ClosingAfterTheDaemonWentAwayIsQuiet)
{
    ConnectionPtr connection;
    {
        // The inner scope destroys the daemon while the connection is still open. An unhandled
        // SIGPIPE from the goodbye would end the whole test process.
        FakeDaemon daemon;
        ASSERT_EQ(ConnectionOpen(connection), 0);
    }
    connection.reset();  // the goodbye meets a closed peer: no signal, no complaint
}

TEST(Connection, NullConnectionIsABrokenSocket)
{
    EXPECT_EQ(BrokenSocketText(nullptr), "Broken socket!");
    // Closing nothing must simply return, unlike a request on a null connection, which throws.
    ConnectionClose(nullptr);
}

namespace {

// What the callback saw and what it shall return. Packet types are kept in order of arrival, ends
// counts calls made without a packet, and a false answer tells the connection to shut down.
struct Received {
    std::vector<std::uint32_t> types;
    int ends = 0;
    bool answer = true;
};

bool Record(ConnectionState*, const PacketHeader* packet, void* context)
{
    // The context must be the Received passed at registration; there is no type check on it.
    auto* received = static_cast<Received*>(context);
    if (packet == nullptr)
        ++received->ends;
    else
        received->types.push_back(packet->fType);
    return received->answer;
}

// A listener connection that sent its listen request.
ConnectionPtr OpenListener(FakeDaemon& daemon)
{
    ConnectionPtr connection;
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // connection.
    EXPECT_EQ(ConnectionOpen(connection), 0);
    PacketListen listen {};
    InitPacketHeader(&listen.fHeader, kPacketTypeListen, kPacketListenSize, true);
    PacketReply reply {};
    EXPECT_EQ(ConnectionRPC(connection.get(), &listen.fHeader, &reply.fHeader, sizeof reply), 0);
    // The daemon may still be registering the listener when the reply arrives. A push sent before
    // that would find nobody to go to.
    EXPECT_TRUE(daemon.waitForListeners(1));
    return connection;
}

std::vector<std::uint8_t> Shout(std::uint32_t size = kPacketShoutSize)
{
    return HeaderBytes(kPacketMagic, kPacketTypeShout, 0, size, kPacketShoutSize);
}

} // namespace

TEST(ConnectionListener, TwoPushesInOneReadAreTwoCallbacksInOrder)
{
    FakeDaemon daemon;
    ConnectionPtr connection = OpenListener(daemon);
    auto loop = platform::CreateAsioRunLoop();
    Received received;
    ASSERT_EQ(ConnectionRegisterListener(connection.get(), *loop, Record, &received), 0);

    auto both = Shout();
    const auto box = HeaderBytes(kPacketMagic, kPacketTypeMessageBox, 0, kPacketMessageBoxSize, kPacketMessageBoxSize);
    both.insert(both.end(), box.begin(), box.end());
    // Sent as one block so that one read can contain both packets. The client then has to find the
    // second by the size in the first one's header.
    ASSERT_EQ(daemon.push(both.data(), both.size()), 1);

    EXPECT_TRUE(RunLoopUntil(*loop, [&] { return received.types.size() >= 2; }));
    EXPECT_THAT(received.types, ::testing::ElementsAre(kPacketTypeShout, kPacketTypeMessageBox));
    EXPECT_NE(connection->fSockFD, -1);
    EXPECT_EQ(BrokenSocketText(connection.get()), "Broken socket!");  // listeners take no requests
    // The refused request must not have reached the daemon either, so the throw came before any
    // write.
    EXPECT_EQ(daemon.packetsOfType(kPacketTypeNOP).size(), 0u);
    connection.reset();
}

TEST(ConnectionListener, CallbackFalseEndsTheConnection)
{
    FakeDaemon daemon;
    ConnectionPtr connection = OpenListener(daemon);
    auto loop = platform::CreateAsioRunLoop();
    Received received;
    // The first callback returns false, which ends the connection at once. The second shout of the
    // same push must then be dropped even though its bytes may already have been read.
    received.answer = false;
    ASSERT_EQ(ConnectionRegisterListener(connection.get(), *loop, Record, &received), 0);
    auto two = Shout();
    two.insert(two.end(), two.begin(), two.end());
    daemon.push(two.data(), two.size());
    EXPECT_TRUE(RunLoopUntil(*loop, [&] { return connection->fSockFD == -1; }));
    EXPECT_EQ(received.types.size(), 1u);
}

// Plain bytes are enough here because pushes carry id 0 and need not echo a request.
struct BadPushCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string expected;
};

void PrintTo(const BadPushCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionBadPush : public ::testing::TestWithParam<BadPushCase> {};

TEST_P(ConnectionBadPush, EndsTheListenerWithoutDelivering)
{
    FakeDaemon daemon;
    ConnectionPtr connection = OpenListener(daemon);
    auto loop = platform::CreateAsioRunLoop();
    Received received;
    ASSERT_EQ(ConnectionRegisterListener(connection.get(), *loop, Record, &received), 0);
    StderrCapture capture;
    daemon.push(GetParam().bytes.data(), GetParam().bytes.size());
    EXPECT_TRUE(RunLoopUntil(*loop, [&] { return connection->fSockFD == -1; }));
    EXPECT_EQ(capture.finish(), GetParam().expected);
    EXPECT_TRUE(received.types.empty());
    // A malformed packet ends the listener without the final callback. That call is kept for a
    // daemon that goes away, where the count is 1.
    EXPECT_EQ(received.ends, 0);
    EXPECT_TRUE(daemon.waitForAllClosed());
}

// Each push is a bare 16-byte header, so the size limits have to be applied before waiting for a
// body. A type of shout with size 0 is as invalid as one above 4 MiB.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConnectionBadPush,
    ::testing::Values(
        BadPushCase {"BadMagic", HeaderBytes(0x4B424D58, kPacketTypeShout, 0, 16, 16),
                     "ConnectionGotData: Server sent us a packet with bad magic (XMBK).\n"},
        BadPushCase {"TooBig", HeaderBytes(kPacketMagic, kPacketTypeShout, 0, 4194305, 16),
                     "ConnectionGotData: Server sent us a packet that's just too big (4194305).\n"},
        // Zero bytes would otherwise be "delivered" again and again.
        BadPushCase {"ZeroSize", HeaderBytes(kPacketMagic, kPacketTypeShout, 0, 0, 16),
                     "ConnectionGotData: Server sent us a packet that's too small (0).\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionListener, DaemonGoingAwayCallsBackOnceWithNoPacket)
{
    FakeDaemon daemon;
    ConnectionPtr connection = OpenListener(daemon);
    auto loop = platform::CreateAsioRunLoop();
    Received received;
    ASSERT_EQ(ConnectionRegisterListener(connection.get(), *loop, Record, &received), 0);
    StderrCapture capture;
    daemon.closeListeners();
    // The descriptor turns to -1 when the end of the stream has been handled, and only then are
    // the message and the callback count compared.
    EXPECT_TRUE(RunLoopUntil(*loop, [&] { return connection->fSockFD == -1; }));
    EXPECT_EQ(capture.finish(), "ConnectionGotData: Server died unexpectedly.\n");
    EXPECT_EQ(received.ends, 1);
    EXPECT_TRUE(received.types.empty());
}
