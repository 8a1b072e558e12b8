// The local packet server of the real pellorad, seen through raw socket clients.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/RunningDaemonTest.h"

namespace {

using testsupport::HeaderPacket;
using testsupport::PacketBytes;
using testsupport::RawClient;
using namespace std::chrono_literals;

class PacketServerTest : public testutil::RunningDaemonTest {
protected:
    // The daemon still serves: a fresh connection's NOP is answered.
    void expectServing()
    {
        RawClient probe = RawClient::Connect();
        EXPECT_EQ(probe.call(HeaderPacket(kPacketTypeNOP, 16, 0xABCD)), 0);
    }
};

PacketBytes Concatenate(const PacketBytes& a, const PacketBytes& b)
{
    PacketBytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    return both;
}

TEST_F(PacketServerTest, NopIsAnsweredWithResultZeroAndItsOwnId)
{
    RawClient client = RawClient::Connect();
    ASSERT_TRUE(client.send(HeaderPacket(kPacketTypeNOP, 16, 0x01020304)));
    auto reply = client.readPacket();
    ASSERT_TRUE(reply);
    const PacketBytes expected = {0x4C, 0x50, 0x51, 0x50, 1, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 20, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(*reply, expected);
}

TEST_F(PacketServerTest, TwoRequestsInOneWriteAreAnsweredInOrder)
{
    RawClient client = RawClient::Connect();
    PacketBytes message = HeaderPacket(kPacketTypeMessageResponse, kPacketMessageResponseSize, 11);
    ASSERT_TRUE(client.send(Concatenate(HeaderPacket(kPacketTypeNOP, 16, 10), message)));
    EXPECT_EQ(client.readReply(10), 0);
    EXPECT_EQ(client.readReply(11), 1);
}

TEST_F(PacketServerTest, RequestSplitOverSeveralWritesIsAnsweredOnce)
{
    RawClient client = RawClient::Connect();
    PacketBytes listen = HeaderPacket(kPacketTypeListen, 20, 21);
    const uint32_t session = 77;
    std::memcpy(listen.data() + 16, &session, sizeof session);
    for (const auto& [from, to] : {std::pair{0, 3}, std::pair{3, 15}, std::pair{15, 18}, std::pair{18, 20}}) {
        ASSERT_TRUE(client.send(listen.data() + from, static_cast<std::size_t>(to - from)));
        // The next piece goes only once the daemon has read this one: a unix socket's
        // output queue empties when the peer consumes the bytes.
        int unread = -1;
        while (::ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread > 0)
            std::this_thread::yield();
        ASSERT_EQ(unread, 0);
    }
    EXPECT_EQ(client.readReply(21), 0);
    EXPECT_TRUE(client.staysQuiet(200ms));
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeNOP, 16, 22)), 0);
}

TEST_F(PacketServerTest, ProtocolErrorsEndTheConnection)
{
    struct Case {
        const char* name;
        PacketBytes bytes;
        const char* logLine;
    };
    PacketBytes badMagic = HeaderPacket(kPacketTypeNOP, 16, 1);
    std::memcpy(badMagic.data(), "XQPL", 4);
    const std::vector<Case> cases = {
        {"20-byte NOP", HeaderPacket(kPacketTypeNOP, 20, 1), "of the wrong size (got 20, wanted 16)."},
        {"bad magic", badMagic, "sent pellorad a packet with bad magic (0x4C505158)."},
        {"too big", HeaderPacket(kPacketTypeNOP, 16, 1, 4194305), "a packet that's  too big (4194305)."},
        {"size 0", HeaderPacket(kPacketTypeOpenSelfService, 16, 1, 0), "of the wrong size (got 0, wanted 16)."},
        {"type 37", HeaderPacket(37, 16, 1), "sent pellorad a packet with an unexpected type (37)."},
        {"client-sent type 16", HeaderPacket(kPacketTypeShoutDidInstallPrinterDriver, 6184, 1),
         "with an unexpected type (16)."},
        {"type 4", HeaderPacket(4, 16, 1), "with an unexpected type (4)."},
        {"reply type", HeaderPacket(kPacketTypeReply, 20, 1), "with an unexpected type (1)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = daemon_->logSize();
        RawClient client = RawClient::Connect();
        ASSERT_TRUE(client.send(c.bytes));
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(daemon_->waitForLog(c.logLine, 5s, 1, from)) << daemon_->log().substr(from);
        expectServing();
    }
}

// What a client sends reaches the log only as numbers or in printable form: one line
// per event, nothing that starts a line of its own or steers a terminal.
TEST_F(PacketServerTest, HostileTextsReachTheLogPrintable)
{
    const std::string hostile = "x\nMar  1 pellorad[1]: forged\x1B[2J\xFF\xFF\xFF";
    PacketBytes badMagic = HeaderPacket(kPacketTypeNOP, 16, 1);
    std::memcpy(badMagic.data(), "\n\x1B\xFF\xFF", 4);
    PacketBytes rawType = HeaderPacket(kPacketTypeNOP, 16, 1);
    std::memcpy(rawType.data() + 4, "\n\x1B\xFF\xFF", 4);
    auto request = testsupport::MakeRequest<PacketPrintRequest>(kPacketTypePrintRequest, 3);
    CopyPacketText(request.fSpoolFileName, hostile);
    auto connect = testsupport::MakeRequest<PacketConnect>(kPacketTypeConnect, 4);
    CopyPacketWideText(connect.fUsername, L"eve\nMar  1 pellorad[1]: forged\x1B");
    connect.fSessionID = 0xFFFFFFFFu;

    const std::string shownHostile = "x\\x0AMar  1 pellorad[1]: forged\\x1B[2J\\xFF\\xFF\\xFF";
    const struct {
        const char* name;
        PacketBytes bytes;
        std::string line;
    } cases[] = {
        {"bad magic", badMagic, "a packet with bad magic (0xFFFF1B0A)."},
        {"raw type", rawType, "a packet with an unexpected type (4294908682)."},
        {"spool file name", testsupport::BytesOf(request), "with spool file name '" + shownHostile + "'."},
        {"user name", testsupport::BytesOf(connect), "User=eve\\x0AMar  1 pellorad[1]: forged\\x1B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = daemon_->logSize();
        {
            RawClient client = RawClient::Connect();
            ASSERT_TRUE(client.send(c.bytes));
            client.readPacket(20s);  // a reply, or the end of the connection
        }
        ASSERT_TRUE(daemon_->waitForLog(c.line, 20s, 1, from)) << daemon_->log().substr(from);
        const std::string added = daemon_->log().substr(from);
        EXPECT_EQ(added.find("\nMar  1"), std::string::npos) << added;
        EXPECT_EQ(added.find('\x1B'), std::string::npos) << added;
        EXPECT_EQ(added.find('\xFF'), std::string::npos) << added;
    }
}

// Connections made as another user: the kernel records the effective uid at connect.
std::vector<RawClient> ConnectAs(uid_t uid, std::size_t count)
{
    std::vector<RawClient> clients;
    EXPECT_EQ(seteuid(uid), 0);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<RawClient> client = RawClient::TryConnect();
        if (!client)
            break;
        clients.push_back(std::move(*client));
    }
    EXPECT_EQ(seteuid(0), 0);
    return clients;
}

// Resident memory of a process in KiB.
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

constexpr uid_t kNobody = 65534;

// An unprivileged user cannot make the root daemon buffer what it announces: a request
// of a fixed size that announces another is refused at its header, one taken at any
// size is answered from its header and the rest dropped as it comes.
TEST_F(PacketServerTest, AnnouncedBodiesAreNeverBuffered)
{
    ASSERT_TRUE(RawClient::Connect().call(HeaderPacket(kPacketTypeNOP, 16, 1)));
    const long before = ResidentKiB(daemon_->pid());
    std::vector<RawClient> clients = ConnectAs(kNobody, 100);
    ASSERT_EQ(clients.size(), 100u);
    const PacketBytes body(256 * 1024, 0xAB);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const uint32_t type = i % 2 == 0 ? kPacketTypeOpenSelfService : kPacketTypeConnect;
        ASSERT_TRUE(clients[i].send(HeaderPacket(type, 16, 7, kPacketMaxSize)));
        clients[i].send(body);  // may fail once the daemon has closed the connection
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0)
            EXPECT_EQ(clients[i].readReply(7), 0);  // answered from its header
        else
            EXPECT_TRUE(clients[i].waitClosed());   // a connect of 4 MiB is no connect
    }
    const long after = ResidentKiB(daemon_->pid());
    // 100 bodies of 4 MiB held would be 400 MiB; a few MiB is the allocator's own slack
    // (more under the sanitizers' quarantine).
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
    // The dropped rest never counts as a request: the connection serves the next one.
    clients[0].send(PacketBytes(kPacketMaxSize - 16 - body.size(), 0xCD));
    EXPECT_EQ(clients[0].call(HeaderPacket(kPacketTypeNOP, 16, 8)), 0);
    expectServing();
}

// A search request: its reply is a data reply of 320 KiB.
PacketBytes SearchRequest(uint32_t id)
{
    auto request = testsupport::MakeRequest<PacketSearch>(kPacketTypeSearch, id);
    std::wmemcpy(request.fSearchText, L"floor", 5);
    return testsupport::BytesOf(request);
}

PacketBytes Searches(uint32_t count)
{
    PacketBytes stream;
    for (uint32_t id = 1; id <= count; ++id) {
        const PacketBytes search = SearchRequest(id);
        stream.insert(stream.end(), search.begin(), search.end());
    }
    return stream;
}

constexpr char kBackloggedLine[] = "its requests wait until it reads them.";
constexpr char kUserBacklogLine[] = "killed because its user leaves";

// A client that stops reading has its requests wait, not its replies pile up; once it
// reads, every reply comes, in order, and the connection serves on.
TEST_F(PacketServerTest, ClientThatReadsLateGetsEveryReplyInOrder)
{
    RawClient late = RawClient::Connect();
    ASSERT_TRUE(late.send(Searches(99)));
    ASSERT_TRUE(daemon_->waitForLog(kBackloggedLine, 30s));
    expectServing();
    for (uint32_t id = 1; id <= 99; ++id) {
        const auto reply = late.readPacket(30s);
        ASSERT_TRUE(reply) << "search " << id;
        PacketHeader header;
        std::memcpy(&header, reply->data(), sizeof header);
        EXPECT_EQ(header.fType, static_cast<uint32_t>(kPacketTypeDataReply));
        EXPECT_EQ(header.fSize, kPacketDataReplySize);
        EXPECT_EQ(header.fID, id);
    }
    EXPECT_EQ(late.call(HeaderPacket(kPacketTypeNOP, 16, 100)), 0);
    EXPECT_EQ(daemon_->countInLog(kUserBacklogLine), 0u);
}

class ReplyBacklogTest : public PacketServerTest {
protected:
    // Under the sanitizers freed memory waits in a quarantine of up to 256 MiB, which
    // would count as the daemon's: a small one keeps the measure to what it holds.
    std::vector<std::string> daemonEnvironment() const override
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        return {std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") + "quarantine_size_mb=4"};
    }
};

// One user's connections that never read their replies hold a bounded amount of the
// daemon's memory: each stops being read past its own bound, and the connection that
// takes the user past the user's bound is dropped. Another user is served.
TEST_F(ReplyBacklogTest, UnreadRepliesOfOneUserStayBoundedAndOthersAreServed)
{
    ASSERT_TRUE(RawClient::Connect().call(HeaderPacket(kPacketTypeNOP, 16, 1)));
    const long before = ResidentKiB(daemon_->pid());
    std::vector<RawClient> clients = ConnectAs(kNobody, 64);
    ASSERT_EQ(clients.size(), 64u);
    const PacketBytes searches = Searches(99);
    for (RawClient& client : clients)
        ASSERT_TRUE(client.send(searches));
    // Each client ends waiting for its reader or dropped: one line or the other each.
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return daemon_->countInLog(kBackloggedLine) + daemon_->countInLog(kUserBacklogLine) >= 64; }, 120s));
    const long after = ResidentKiB(daemon_->pid());
    // 99 replies of 320 KiB for each of 64 clients would be about 2 GiB.
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_GT(daemon_->countInLog(kUserBacklogLine), 0u);
    // The dropped ones, and only they, are closed.
    EXPECT_TRUE(testutil::WaitUntil([&] {
        std::size_t dropped = 0;
        for (RawClient& client : clients)
            dropped += client.peerClosed() ? 1 : 0;
        return dropped == daemon_->countInLog(kUserBacklogLine);
    }));
    expectServing();
}

class CrowdedPacketServerTest : public testutil::RunningDaemonTest {
protected:
    std::vector<std::string> daemonEnvironment() const override
    {
        return {"PELLORAD_TEST_PACKET_DEADLINE_SECONDS=2"};
    }
};

// One user's idle and half-sent connections cannot lock others out: that user holds at
// most 256, half-sent packets are dropped after their deadline (2 s here), and another
// user's client is answered all along.
TEST_F(CrowdedPacketServerTest, IdleAndHalfSentConnectionsLeaveOthersServed)
{
    std::vector<RawClient> halfSent = ConnectAs(kNobody, 50);
    ASSERT_EQ(halfSent.size(), 50u);
    const PacketBytes connect = HeaderPacket(kPacketTypeConnect, kPacketConnectSize, 3);
    for (RawClient& client : halfSent)
        ASSERT_TRUE(client.send(connect.data(), 1000));
    std::vector<RawClient> idle = ConnectAs(kNobody, 300);
    ASSERT_EQ(idle.size(), 300u);  // the kernel accepts; the daemon closes what is too many

    RawClient other = RawClient::Connect();
    EXPECT_EQ(other.call(HeaderPacket(kPacketTypeNOP, 16, 4)), 0);
    EXPECT_TRUE(daemon_->waitForLog("Connection of uid 65534 closed: it already holds 256 connections.", 20s, 94));

    for (RawClient& client : halfSent)
        EXPECT_TRUE(client.waitClosed(20s));
    EXPECT_TRUE(daemon_->waitForLog("did not arrive within 2 seconds", 5s, 50));
    EXPECT_EQ(daemon_->countInLog("did not arrive within"), 50u);
    // Of the idle ones, those over the limit went at once; the others stay open.
    std::size_t open = 0;
    for (RawClient& client : idle)
        open += client.peerClosed() ? 0 : 1;
    EXPECT_EQ(open, 206u);
    EXPECT_EQ(other.call(HeaderPacket(kPacketTypeNOP, 16, 5)), 0);
}

TEST(PacketServerStart, SocketThatCannotServeEndsTheDaemon)
{
    // A file where the socket's folder belongs: nothing can be bound there.
    mkdir("/var/tmp", 01777);
    std::ofstream("/var/tmp/vnd.pellora.pellorad") << "in the way";
    testsupport::DaemonOptions options;
    options.arguments = {"7"};
    testsupport::DaemonProcess daemon(options);
    const std::optional<int> status = daemon.waitForExit(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(daemon.waitForLog("does not serve: pellorad stops."));
    unlink("/var/tmp/vnd.pellora.pellorad");
}

TEST(PacketServerStart, SocketFolderOfAnotherUserIsMovedAsideAndTheDaemonServes)
{
    // Another user made the folder first, with a socket of its own where the daemon's
    // belongs.
    constexpr uid_t kSquatter = 65534;
    const std::string folder = "/var/tmp/vnd.pellora.pellorad";
    mkdir("/var/tmp", 01777);
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chown(folder.c_str(), kSquatter, kSquatter), 0);
    platform::UniqueFd squatter(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kPelloradSocketPath);
    ASSERT_EQ(bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(squatter.get(), 5), 0);

    testsupport::DaemonOptions options;
    options.arguments = {"7"};
    testsupport::DaemonProcess daemon(options);
    // Only connected to once the folder was moved, so that the test itself never
    // reaches the squatter's socket.
    ASSERT_TRUE(
        daemon.waitForLog("The socket folder /var/tmp/vnd.pellora.pellorad belonged to uid 65534: moved aside"));
    ASSERT_TRUE(daemon.waitForSocket());
    RawClient client = RawClient::Connect();
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeNOP, 16, 7)), std::optional<int32_t>(0));

    // The daemon's own folder now; the squatter's socket was never connected to.
    struct stat status {};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(platform::WaitReady(squatter.get(), POLLIN, 0ms), 0);
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
}

TEST_F(PacketServerTest, OversizedHeaderEndsTheConnectionBeforeItsBody)
{
    RawClient client = RawClient::Connect();
    ASSERT_TRUE(client.send(HeaderPacket(kPacketTypeNOP, 16, 1, 4194305)));  // the header alone
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(PacketServerTest, LargestPacketFailsOnlyItsTypesSizeCheck)
{
    RawClient client = RawClient::Connect();
    std::thread writer([&] { client.send(HeaderPacket(kPacketTypeNOP, 4194304, 1)); });
    EXPECT_TRUE(client.waitClosed(20s));
    writer.join();
    EXPECT_TRUE(daemon_->waitForLog("of the wrong size (got 4194304, wanted 16)."));
    expectServing();
}

TEST_F(PacketServerTest, MessageResponseOfWrongSizeGetsResultOneAndTheConnectionLives)
{
    RawClient client = RawClient::Connect();
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeMessageResponse, 4000, 31)), 1);
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeMessageResponse, kPacketMessageResponseSize, 32)), 1);
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeNOP, 16, 33)), 0);
}

TEST_F(PacketServerTest, SelfServiceAndTestMessagesTakeAnySize)
{
    RawClient client = RawClient::Connect();
    uint32_t id = 40;
    for (const uint32_t type : {kPacketTypeOpenSelfService, kPacketTypeTestMessages}) {
        for (const uint32_t size : {16u, 20u}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " size " << size);
            EXPECT_EQ(client.call(HeaderPacket(type, size, ++id)), 0);
        }
    }
}

TEST_F(PacketServerTest, NopWithoutReplyIsNotAnsweredAndTheNextRequestIs)
{
    RawClient client = RawClient::Connect();
    ASSERT_TRUE(client.send(HeaderPacket(kPacketTypeNOPNoReply, 16, 50)));
    EXPECT_TRUE(client.staysQuiet(200ms));
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeNOP, 16, 51)), 0);
}

TEST_F(PacketServerTest, GoodbyeIsNotAnsweredAndTheRecordIsGone)
{
    RawClient client = RawClient::Connect();
    ASSERT_EQ(client.call(HeaderPacket(kPacketTypeNOP, 16, 60)), 0);
    PacketBytes goodbye = HeaderPacket(kPacketTypeGoodbye, 48, 0);
    const char text[] = "Process 4242 signing off";
    std::memcpy(goodbye.data() + 16, text, sizeof text);
    ASSERT_TRUE(client.send(goodbye));
    EXPECT_FALSE(client.readPacket(2s));  // the connection ends without a reply
    EXPECT_TRUE(daemon_->waitForLog("Recieved Client Goodbye."));
    EXPECT_TRUE(daemon_->waitForLog(": Goodbye (Process 4242 signing off)."));
    EXPECT_TRUE(daemon_->waitForLog("Client removed: Session=0 User="));
    const std::string dump = daemon_->stateDump();
    EXPECT_NE(dump.find("Clients: none"), std::string::npos) << dump;
}

TEST_F(PacketServerTest, GoodbyeTextIsOneEscapedLine)
{
    RawClient client = RawClient::Connect();
    PacketBytes goodbye = HeaderPacket(kPacketTypeGoodbye, 48, 0);
    const char text[] = "bye\nforged: root\r\x1b[2J";
    std::memcpy(goodbye.data() + 16, text, sizeof text);
    ASSERT_TRUE(client.send(goodbye));
    EXPECT_TRUE(daemon_->waitForLog(": Goodbye (bye\\x0Aforged: root\\x0D\\x1B[2J).")) << daemon_->log();
    const std::string log = daemon_->log();
    EXPECT_EQ(log.find("\nforged: root"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST_F(PacketServerTest, EndOfStreamRemovesTheClient)
{
    {
        RawClient client = RawClient::Connect();
        ASSERT_EQ(client.listen(5), 0);
    }
    EXPECT_TRUE(daemon_->waitForLog("died unexpectedly."));
    EXPECT_TRUE(daemon_->waitForLog("Client removed: Session=5 User="));
}

TEST_F(PacketServerTest, ListenerThatNeverReadsIsDroppedAtThe101stPendingPush)
{
    RawClient stuck = RawClient::Connect();
    ASSERT_EQ(stuck.listen(9), 0);
    RawClient reader = RawClient::Connect();
    ASSERT_EQ(reader.listen(9), 0);
    RawClient requester = RawClient::Connect();

    // Each test-messages request pushes one 16-byte packet to both listeners before its
    // reply. The stuck listener's socket takes the first pushes; from the first one that
    // stays in the daemon, 100 may wait there and the next drops the listener.
    const std::size_t from = daemon_->logSize();
    uint32_t id = 100;
    int pushes = 0;
    int firstQueued = 0;
    while (!stuck.peerClosed()) {
        ASSERT_LT(pushes, 100000) << "the stuck listener was never dropped";
        ASSERT_EQ(requester.call(HeaderPacket(kPacketTypeTestMessages, 16, ++id)), 0);
        ++pushes;
        ASSERT_TRUE(reader.readPacket(5s));  // the reading listener keeps up
        if (firstQueued == 0 && stuck.queuedBytes() < 16u * static_cast<std::size_t>(pushes))
            firstQueued = pushes;
    }
    ASSERT_GT(firstQueued, 0);
    EXPECT_EQ(pushes, firstQueued + 100);
    EXPECT_TRUE(daemon_->waitForLog("killed because of too many outstanding sends.", 5s, 1, from));
    EXPECT_TRUE(daemon_->waitForLog("Client removed: Session=9", 5s, 1, from));
    EXPECT_EQ(daemon_->countInLog("Client removed: Session=9", from), 1u);

    // What reached the stuck listener's socket is still there, then the end.
    int received = 0;
    while (stuck.readPacket(2s))
        ++received;
    EXPECT_EQ(received, firstQueued - 1);

    // The others are still served.
    EXPECT_EQ(requester.call(HeaderPacket(kPacketTypeNOP, 16, ++id)), 0);
    EXPECT_EQ(requester.call(HeaderPacket(kPacketTypeTestMessages, 16, ++id)), 0);
    EXPECT_TRUE(reader.readPacket(5s));
}

} // namespace
