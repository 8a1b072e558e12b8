// Who may ask what of the daemon: the peer check that runs before every request, on
// its own and in the real daemon with clients running as other users.
#include "pellorad/pellorad/Clients/PeerCredentials.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/Configuration.h"
#include "Common/DirectoryDomain.h"
#include "Common/SystemInfo.h"
#include "Common/LocalPackets.h"
#include "Platform/UniqueFd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/RunningDaemonTest.h"

namespace {

using testsupport::ConnectionAs;
using testsupport::HeaderPacket;
using testsupport::Identity;
using testsupport::PacketBytes;
using testsupport::RawClient;
using namespace std::chrono_literals;

// Gives -1, cast to the unsigned type, when the group does not exist. Tests that depend on a real
// group check for it first, so that a missing group is not taken for a refusal.
gid_t GroupId(const char* name)
{
    const group* entry = getgrnam(name);
    return entry ? entry->gr_gid : static_cast<gid_t>(-1);
}

// Copies the uid out at once, because getpwnam may reuse its result on the next call. An unknown
// name gives -1, as in GroupId.
uid_t UserId(const char* name)
{
    const passwd* entry = getpwnam(name);
    return entry ? entry->pw_uid : static_cast<uid_t>(-1);
}

// A listen or connect request for `session`; a connect names `user` and `domain`.
PacketBytes SessionRequest(uint32_t type, uint32_t session, const std::wstring& user = L"nobody",
                           const std::wstring& domain = L"")
{
    // The packet gets the full size of its type, so the session and the names lie inside it. For a
    // listen, `user` and `domain` are ignored.
    PacketBytes packet = HeaderPacket(type, PacketSizeForType(type), 1);
    // A listen carries its session from byte 16 on, so a packet of only 16 bytes has none; a test
    // below relies on that.
    const std::size_t offset = type == kPacketTypeListen ? 16 : offsetof(PacketConnect, fSessionID);
    std::memcpy(packet.data() + offset, &session, sizeof session);
    // The copy includes the terminator: "nobody" takes 7 wide characters. Names passed in have to
    // fit the packet's fixed field together with it.
    if (type == kPacketTypeConnect)
        std::memcpy(packet.data() + offsetof(PacketConnect, fUsername), user.c_str(),
                    (user.size() + 1) * sizeof(wchar_t));
    if (type == kPacketTypeConnect)
        std::memcpy(packet.data() + offsetof(PacketConnect, fDomain), domain.c_str(),
                    (domain.size() + 1) * sizeof(wchar_t));
    return packet;
}

// Builds a peer by hand, so the rules can be tested for any user without a connection. The default
// session, 500, is the one the session and user tests treat as the peer's own.
PeerCredentials Peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, uint32_t session = 500)
{
    PeerCredentials peer;
    peer.pid = 1;
    peer.uid = uid;
    peer.gid = gid;
    peer.groups = std::move(groups);
    peer.sessionID = session;
    return peer;
}

// The size goes along with the header so that the check can tell when a packet is too short for
// the fields it would read.
PeerDecision Decide(const PeerCredentials& peer, const PacketBytes& packet)
{
    return CheckPeerMayUse(peer, reinterpret_cast<const PacketHeader*>(packet.data()), packet.size());
}

// Goes through the request types group by group. Root passes everywhere it is tried, and each
// other peer is tried against rights it does not have, so a rule that is too wide shows up as well
// as one that is too narrow.
TEST(PeerCheckTest, RequestsNeedTheirPeers)
{
    const gid_t lpadmin = GroupId("lpadmin");
    const uid_t lp = UserId("lp");
    // Without these, a missing account would turn into the id -1 and the decisions below would be
    // about a user or group that does not exist.
    ASSERT_NE(lpadmin, static_cast<gid_t>(-1));
    ASSERT_NE(lp, static_cast<uid_t>(-1));
    const Identity nobody = testsupport::NobodyIdentity();

    const PeerCredentials root = Peer(0, 0);
    const PeerCredentials plain = Peer(nobody.uid, nobody.gid);
    const PeerCredentials admin = Peer(nobody.uid, nobody.gid, {lpadmin});
    // Has lpadmin as primary group and an empty list of further groups. Membership must count in
    // either place, so a check that reads only `groups` would fail for this peer.
    const PeerCredentials adminPrimary = Peer(nobody.uid, lpadmin);
    const PeerCredentials printSystem = Peer(lp, GroupId("lp"));

    {
        // Where the server is: root's alone, the admin group included.
        const PacketBytes packet = HeaderPacket(8, PacketSizeForType(8), 1);
        EXPECT_EQ(Decide(root, packet), PeerDecision::Allowed);
        EXPECT_EQ(Decide(admin, packet), PeerDecision::NotRoot);
        EXPECT_EQ(Decide(adminPrimary, packet), PeerDecision::NotRoot);
        EXPECT_EQ(Decide(plain, packet), PeerDecision::NotRoot);
        EXPECT_EQ(Decide(printSystem, packet), PeerDecision::NotRoot);
    }
    // Requests for administrators: membership in lpadmin is enough. The print system's user is not
    // an administrator and is refused.
    for (const uint32_t type : {10u, 11u, 12u, 30u, 31u}) {
        SCOPED_TRACE(type);
        const PacketBytes packet = HeaderPacket(type, PacketSizeForType(type), 1);
        EXPECT_EQ(Decide(root, packet), PeerDecision::Allowed);
        EXPECT_EQ(Decide(admin, packet), PeerDecision::Allowed);
        EXPECT_EQ(Decide(adminPrimary, packet), PeerDecision::Allowed);
        EXPECT_EQ(Decide(plain, packet), PeerDecision::NotPrivileged);
        EXPECT_EQ(Decide(printSystem, packet), PeerDecision::NotPrivileged);
    }
    // Requests of the print system: here the lp user passes and the lpadmin member does not, the
    // reverse of the group above. Neither right includes the other.
    for (const uint32_t type : {20u, 21u}) {
        SCOPED_TRACE(type);
        const PacketBytes packet = HeaderPacket(type, PacketSizeForType(type), 1);
        EXPECT_EQ(Decide(root, packet), PeerDecision::Allowed);
        EXPECT_EQ(Decide(printSystem, packet), PeerDecision::Allowed);
        EXPECT_EQ(Decide(plain, packet), PeerDecision::NotPrintSystem);
        EXPECT_EQ(Decide(admin, packet), PeerDecision::NotPrintSystem);
    }
    // These are open to a peer without any special right, even when the packet is no more than 16
    // bytes.
    for (const uint32_t type : {2u, 6u, 13u, 24u, 25u, 28u, 37u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Decide(plain, HeaderPacket(type, 16, 1)), PeerDecision::Allowed);
    }
}

TEST(PeerCheckTest, NonRootPeersListenAndConnectForTheirOwnSessionOnly)
{
    const PeerCredentials root = Peer(0, 0, {}, 500);
    // The uid also stands in for the gid, which plays no part in the session rule.
    const PeerCredentials user = Peer(UserId("nobody"), UserId("nobody"), {}, 500);
    // For a connect, SessionRequest fills in "nobody" and an empty domain, which this peer may
    // name. So the session alone decides the outcome.
    for (const uint32_t type : {0u, 9u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Decide(user, SessionRequest(type, 500)), PeerDecision::Allowed);
        EXPECT_EQ(Decide(user, SessionRequest(type, 501)), PeerDecision::ForeignSession);
        // Session 0 gets no special treatment: it is as foreign as 501 to a peer in session 500.
        EXPECT_EQ(Decide(user, SessionRequest(type, 0)), PeerDecision::ForeignSession);
        EXPECT_EQ(Decide(root, SessionRequest(type, 501)), PeerDecision::Allowed);
    }
    // Too short to carry a session: the handler's size check ends the connection.
    EXPECT_EQ(Decide(user, HeaderPacket(0, 16, 1)), PeerDecision::Allowed);
}

TEST(PeerCheckTest, NonRootPeersConnectOnlyAsTheirOwnUser)
{
    const PeerCredentials root = Peer(0, 0, {}, 500);
    const PeerCredentials user = Peer(UserId("nobody"), UserId("nobody"), {}, 500);
    const PeerCredentials unnamed = Peer(4242, 4242, {}, 500);  // no entry in the user database
    // Every request names session 500, the peer's own, so the session rule passes and the user
    // name decides. "nobody2" shows that the whole name is compared and not just its beginning; an
    // empty name is refused rather than taken as the peer's own.
    struct Case {
        const char* name;
        const PeerCredentials& peer;
        std::wstring user;
        PeerDecision decision;
    } cases[] = {
        {"own name", user, L"nobody", PeerDecision::Allowed},
        {"root's name", user, L"root", PeerDecision::ForeignUser},
        {"another user's name", user, L"www-data", PeerDecision::ForeignUser},
        {"no name", user, L"", PeerDecision::ForeignUser},
        {"a name that is no user", user, L"nobody2", PeerDecision::ForeignUser},
        {"a uid without a name", unnamed, L"nobody", PeerDecision::ForeignUser},
        {"root names anyone", root, L"www-data", PeerDecision::Allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decide(c.peer, SessionRequest(kPacketTypeConnect, 500, c.user)), c.decision);
    }
    // The rule is also asked directly, with a narrow string and no packet around it.
    EXPECT_TRUE(PeerMayNameUser(user, "nobody"));
    EXPECT_FALSE(PeerMayNameUser(user, "root"));
}

// Without winbind, and with a plain account name, an account has no directory domain:
// a non-root connect may name none.
TEST(PeerCheckTest, NonRootPeersConnectOnlyInTheirAccountsDomain)
{
    const PeerCredentials root = Peer(0, 0, {}, 500);
    const PeerCredentials user = Peer(UserId("nobody"), UserId("nobody"), {}, 500);
    const PeerCredentials unnamed = Peer(4242, 4242, {}, 500);  // no entry in the user database
    // The lone surrogate 0xD800 cannot be turned into UTF-8; it must be refused and not pass as an
    // empty domain. The uid without a name is refused for its user even though it names no domain,
    // so the user rule still applies when the domain is acceptable.
    struct Case {
        const char* name;
        const PeerCredentials& peer;
        std::wstring domain;
        PeerDecision decision;
    } cases[] = {
        {"no domain", user, L"", PeerDecision::Allowed},
        {"a domain the account does not have", user, L"CORP", PeerDecision::ForeignDomain},
        {"the account's name as a domain", user, L"nobody", PeerDecision::ForeignDomain},
        {"a domain that is no text", user, std::wstring(1, static_cast<wchar_t>(0xD800)),
         PeerDecision::ForeignDomain},
        {"a uid without a name and no domain", unnamed, L"", PeerDecision::ForeignUser},
        {"root names any domain", root, L"CORP", PeerDecision::Allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The user name stays "nobody" throughout, so for the named peer only the domain can
        // change the decision.
        EXPECT_EQ(Decide(c.peer, SessionRequest(kPacketTypeConnect, 500, L"nobody", c.domain)), c.decision);
    }
}

TEST(PeerCheckTest, DomainsOfLoginNamesAndTheirComparison)
{
    // The domain stands before a backslash or after an at sign. If one side is empty, as in
    // "\\alice" or "alice@", the login has no domain, the same as a plain name.
    struct Case {
        std::string login;
        std::optional<std::string> domain;
    } cases[] = {
        {"CORP\\alice", "CORP"},
        {"alice@corp.example", "corp.example"},
        {"alice", std::nullopt},
        {"\\alice", std::nullopt},
        {"alice@", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirectoryDomainOfUser(c.login), c.domain) << c.login;
    // Letter case does not matter, but the whole name has to match, and an empty domain does not
    // match a named one.
    EXPECT_TRUE(SameDomain("CORP", "corp"));
    EXPECT_FALSE(SameDomain("CORP", "CORP2"));
    EXPECT_FALSE(SameDomain("", "CORP"));
}

// A child process in an audit session of its own (a fresh login uid gives one).
class SessionChild {
public:
    // Two pipes tie the processes together: through `ready` the child reports whether it got its
    // session, and through `hold` the parent keeps it alive. The constructor returns only after a
    // good report, so a finished object always has a child whose session can be read.
    SessionChild()
    {
        int ready[2];
        int hold[2];
        // Close-on-exec keeps these ends out of programs started later. A stray copy of the write
        // end of `hold` would stop the child from ever seeing it close.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        ready_.reset(ready[0]);
        platform::UniqueFd readyWrite(ready[1]);
        hold_.reset(hold[1]);
        platform::UniqueFd holdRead(hold[0]);
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("no child");
        if (pid_ == 0) {
            // The fork gave the child its own copy of this end. If it kept that copy, its read
            // below would never reach end of file.
            hold_.reset();  // the parent's end: its close is the child's signal to go
            const int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
            // The report is 1 only if the file opened and its single byte was written; any other
            // outcome makes the parent throw.
            const char ok = fd >= 0 && write(fd, "0", 1) == 1 ? 1 : 0;
            if (write(readyWrite.get(), &ok, 1) != 1)
                _exit(1);
            char byte = 0;
            // Nothing is ever sent, so the read blocks until the parent closes its end and then
            // returns 0. Only an interrupting signal makes it try again.
            while (read(holdRead.get(), &byte, 1) < 0 && errno == EINTR) {
            }
            // _exit and not exit: the child must not run the exit handlers or flush the buffered
            // output it inherited from the test process.
            _exit(0);
        }
        char ok = 0;
        // A child that ends without reporting closes its end of the pipe, so the read returns 0
        // bytes and this throws instead of hanging.
        if (read(ready_.get(), &ok, 1) != 1 || ok != 1)
            throw std::runtime_error("the child got no audit session");
    }
    ~SessionChild()
    {
        // Has to come before waitpid: the child ends only once this end is closed, so the other
        // order would wait for ever.
        hold_.reset();
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The object owns the child process; a copy would wait for the same pid a second time.
    SessionChild(const SessionChild&) = delete;
    SessionChild& operator=(const SessionChild&) = delete;

    // The pid stays valid until the destructor, because the child is reaped only there.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    platform::UniqueFd ready_;
    platform::UniqueFd hold_;
};

// The session read for a peer is that of the process that connected: the same uid, and
// begun before the connection was taken (not a newer process that got its pid).
TEST(PeerCheckTest, PeerSessionIsReadOnlyFromTheProcessThatConnected)
{
    // Taken before the fork, so any moment before it is surely earlier than the child's start.
    const std::chrono::nanoseconds beforeChild = BootClockNow();
    SessionChild child;
    // The expected session is read from the child's own /proc entry, independently of the function
    // under test.
    const std::optional<uint32_t> own = ParseSessionId(testutil::ReadFile("/proc/" + std::to_string(child.pid()) + "/sessionid"));
    ASSERT_TRUE(own);
    // If the child had no session, the case that should find one would look the same as those that
    // should not.
    ASSERT_NE(*own, kNoSessionId);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    // The child has to be reaped as well as ended: until then it stays a zombie, which still has
    // its /proc entry and would not count as gone.
    waitpid(gone, nullptr, 0);
    // The first case is the one that should succeed, and each later one spoils a single condition:
    // the uid, the time or the process. The connection dated a full second before the fork leaves
    // a clear margin even if start times are kept in coarse steps.
    struct Case {
        const char* name;
        pid_t pid;
        uid_t uid;
        std::chrono::nanoseconds acceptedAt;
        uint32_t session;
    } cases[] = {
        {"the peer", child.pid(), 0, BootClockNow(), *own},
        {"a process of another uid", child.pid(), UserId("nobody"), BootClockNow(), kNoSessionId},
        {"a process begun after the connection", child.pid(), 0, beforeChild - std::chrono::seconds(1),
         kNoSessionId},
        {"a process that is gone", gone, 0, BootClockNow(), kNoSessionId},
        {"no process", 0, 0, BootClockNow(), kNoSessionId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadPeerSessionID(c.pid, c.uid, c.acceptedAt), c.session);
    }
}

// Adds a builder for configuration requests to the running daemon's fixture. It is public and
// static because a test outside this fixture uses it too.
class PeerCheckDaemonTest : public testutil::RunningDaemonTest {
public:
    static PacketBytes WriteConfiguration(const char* server, uint64_t port, uint64_t listenerPort, uint32_t id)
    {
        // The ports are 64 bits wide in the request, so tests can send values that are no port at
        // all. The server name must fit the packet's field with its terminator.
        auto request = testsupport::MakeRequest<PacketWriteConfiguration>(kPacketTypeWriteConfiguration, id);
        std::strcpy(request.fServer, server);
        request.fServerPort = port;
        request.fListenerPort = listenerPort;
        return testsupport::BytesOf(request);
    }
};

using testutil::ReadFile;

TEST_F(PeerCheckDaemonTest, RootRewritesTheConfiguration)
{
    // Sets a known starting point, so that the old values in the log line and the untouched web
    // service port can be checked afterwards.
    PelloraWriteConfiguration("192.0.2.1", 5000, 5001, 8089);
    RawClient client = RawClient::Connect();
    EXPECT_EQ(client.call(WriteConfiguration("10.20.30.40", 6000, 6001, 7)), 0);
    EXPECT_TRUE(daemon_->waitForLog("Recieved Client Write Configuration."));
    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("10.20.30.40"));
    EXPECT_EQ(PelloraServerPort(), 6000);
    EXPECT_EQ(ListenerPort(), 6001);
    // The request carries no web service port, so rewriting the server must keep the 8089 written
    // at the start.
    EXPECT_EQ(WebServicePort(), 8089);
    // The change names who made it, the old server and the new one, at notice level.
    EXPECT_TRUE(daemon_->waitForLog("Server changed by uid 0: from '192.0.2.1', port 5000, listener port 5001 to "
                                    "'10.20.30.40', port 6000, listener port 6001."))
        << daemon_->log();
}

TEST_F(PeerCheckDaemonTest, AConfigurationThatCannotBeWrittenIsRefusedAndNotAnnounced)
{
    PelloraWriteConfiguration("192.0.2.1", 5000, 5001, 8089);
    const std::string before = ReadFile(kServerConfigurationPath);
    // The writer's lock cannot be taken: the write fails.
    const std::string lock = std::string(kServerConfigurationPath) + ".lock";
    // An earlier write may have left a lock file. It has to go first, because create_directory
    // does not replace a file and returns false.
    std::filesystem::remove(lock);
    // A directory under the lock's name cannot be opened for writing as a file, which makes the
    // lock fail even for root, whom plain file permissions would not stop.
    ASSERT_TRUE(std::filesystem::create_directory(lock));
    RawClient client = RawClient::Connect();
    EXPECT_EQ(client.call(WriteConfiguration("10.20.30.40", 6000, 6001, 7)), 1);
    // The lock's name must be free again before the second write below, which is expected to
    // succeed.
    std::filesystem::remove(lock);
    EXPECT_EQ(ReadFile(kServerConfigurationPath), before);
    EXPECT_TRUE(daemon_->waitForLog("The configuration could not be written: the server stays '192.0.2.1'."));
    EXPECT_EQ(daemon_->countInLog("Server changed by uid"), 0u);
    // The connection still serves, and the next write goes through.
    EXPECT_EQ(client.call(WriteConfiguration("10.20.30.40", 6000, 6001, 8)), 0);
    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("10.20.30.40"));
}

// At the daemon's usual level (5) info lines are filtered and notices pass: the change
// of server is one of them.
TEST(PeerCheckDaemonLevelTest, ServerChangeIsLoggedAtNoticeLevel)
{
    // Written before the daemon starts, so the old server is already in place when the request
    // comes.
    PelloraWriteConfiguration("192.0.2.1", 5000, 5001, 8089);
    testsupport::DaemonOptions options;
    options.arguments = {"5"};
    testsupport::DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.waitForSocket());
    {
        // The inner scope closes the connection before the daemon is asked to stop.
        RawClient client = RawClient::Connect();
        EXPECT_EQ(client.call(PeerCheckDaemonTest::WriteConfiguration("192.0.2.2", 6000, 6001, 7)), 0);
    }
    EXPECT_TRUE(daemon.waitForLog("Server changed by uid 0: from '192.0.2.1'")) << daemon.log();
    // RootRewritesTheConfiguration waits for this same line and finds it. Its absence here, next
    // to the notice that did arrive, is what shows the level at work.
    EXPECT_EQ(daemon.countInLog("Recieved Client Write Configuration."), 0u) << daemon.log();
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    // Asked only after the stop, so that the daemon's shutdown is covered too.
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

TEST_F(PeerCheckDaemonTest, UnprivilegedUserIsRefusedConfigurationAndDebugPrint)
{
    PelloraWriteConfiguration("192.0.2.1", 5000, 5001, 8089);
    const std::string before = ReadFile(kServerConfigurationPath);

    ConnectionAs nobody(testsupport::NobodyIdentity());
    RawClient& client = nobody.client();
    // The three requests stand for the three kinds of right: root alone, root or lpadmin, and root
    // or lp. Each must be refused with 1, and each leaves its own reason in the log.
    EXPECT_EQ(client.call(WriteConfiguration("203.0.113.9", 7000, 7001, 11)), 1);
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeDebugPrint, kPacketDebugPrintSize, 12)), 1);
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypePrintRequest, kPacketPrintRequestSize, 13)), 1);
    // Refused, not dropped: the connection still serves.
    EXPECT_EQ(client.call(HeaderPacket(kPacketTypeNOP, 16, 14)), 0);

    EXPECT_EQ(ReadFile(kServerConfigurationPath), before);
    EXPECT_TRUE(daemon_->waitForLog("packet type 8 needs root.", 5s, 1));
    EXPECT_TRUE(daemon_->waitForLog("packet type 31 needs root or group lpadmin.", 5s, 1));
    EXPECT_TRUE(daemon_->waitForLog("needs root or user lp.", 5s, 1));
    EXPECT_EQ(daemon_->countInLog("Recieved Client Write Configuration."), 0u);
}

TEST_F(PeerCheckDaemonTest, ConfigurationThatIsNoServerAndPortsIsNotWritten)
{
    PelloraWriteConfiguration("192.0.2.1", 5000, 5001, 8089);
    const std::string before = ReadFile(kServerConfigurationPath);
    // Each case spoils one value and leaves the others acceptable. The range has to be checked on
    // the full 64 bits: cut down to 16 bits, 70000 would become 4464 and pass as a port. A server
    // name may not be empty or contain a space or a line break.
    const struct {
        const char* server;
        uint64_t port;
        uint64_t listenerPort;
    } cases[] = {
        {"192.0.2.9", 0, 5001},
        {"192.0.2.9", 70000, 5001},
        {"192.0.2.9", 4702111234474983745ull, 5001},
        {"192.0.2.9", 5000, 0},
        {"192.0.2.9", 5000, 65536},
        {"print server", 5000, 5001},
        {"", 5000, 5001},
        {"evil\n<key>x</key>", 5000, 5001},
    };
    RawClient client = RawClient::Connect();
    uint32_t id = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.port) + " " + std::to_string(c.listenerPort));
        EXPECT_EQ(client.call(WriteConfiguration(c.server, c.port, c.listenerPort, ++id)), 1);
        // Compared after every case, so a write that slipped through is reported under the case
        // that caused it.
        EXPECT_EQ(ReadFile(kServerConfigurationPath), before);
    }
    // The line break in the server name appears as \x0A, so a name from a client cannot start a
    // log line of its own.
    EXPECT_TRUE(daemon_->waitForLog("Not writing the configuration: server 'evil\\x0A<key>x</key>', port 5000"));
    // The refusals leave the connection serving, and a sound request still goes through.
    EXPECT_EQ(client.call(WriteConfiguration("print.example.test", 65535, 1, ++id)), 0);
    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("print.example.test"));
    EXPECT_EQ(PelloraServerPort(), 65535);
    // The accepted request used both ends of the allowed range, 65535 and 1, and a host name in
    // place of an address.
    EXPECT_EQ(ListenerPort(), 1);
}

TEST_F(PeerCheckDaemonTest, LpadminMemberMayNotMoveTheServer)
{
    PelloraWriteConfiguration("192.0.2.1", 5000, 5001, 8089);
    const std::string before = ReadFile(kServerConfigurationPath);
    Identity admin = testsupport::NobodyIdentity();
    // Added to nobody's identity, this group is enough for the administrators' requests such as
    // type 31, so the refusal shows that type 8 asks for more.
    admin.groups = {GroupId("lpadmin")};
    ConnectionAs member(admin);
    EXPECT_EQ(member.client().call(WriteConfiguration("198.51.100.7", 6100, 6101, 21)), 1);
    EXPECT_TRUE(daemon_->waitForLog("(uid " + std::to_string(admin.uid) + ") refused: packet type 8 needs root."))
        << daemon_->log();
    EXPECT_EQ(ReadFile(kServerConfigurationPath), before);
    EXPECT_EQ(daemon_->countInLog("Server changed by uid"), 0u);
    // Refused, not dropped: the connection still serves.
    EXPECT_EQ(member.client().call(HeaderPacket(kPacketTypeNOP, 16, 22)), 0);
}

TEST_F(PeerCheckDaemonTest, UnprivilegedUserListensOnItsOwnSessionOnly)
{
    ConnectionAs nobody(testsupport::NobodyIdentity());
    RawClient& client = nobody.client();
    const uint32_t own = SessionId();  // the child inherits this process's session
    // Unsigned addition wraps around, so this differs from `own` whatever its value.
    const uint32_t foreign = own + 1;
    EXPECT_EQ(client.listen(foreign, 31), 1);
    EXPECT_TRUE(daemon_->waitForLog("names a terminal session other than its own"));

    // Nothing was recorded: a push to the foreign session does not reach it.
    const std::string dump = daemon_->stateDump();
    // The connection is known to the daemon but not as a listener. The second search makes sure
    // that no other entry is listening either.
    EXPECT_NE(dump.find("fListening         = false"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("fListening         = true"), std::string::npos) << dump;

    // Sent on the same connection that was just refused, so the refusal must not have closed it or
    // spoiled its state.
    EXPECT_EQ(client.listen(own, 32), 0);
    // Makes the daemon push a packet to its listeners. Its arrival on this connection shows that
    // the listen was really recorded, beyond the result 0.
    daemon_->signal(SIGUSR2);
    auto packet = client.readPacket(5s);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), kPacketShoutSize);
}

TEST_F(PeerCheckDaemonTest, UnprivilegedConnectNamingAnotherDomainIsRefused)
{
    ConnectionAs nobody(testsupport::NobodyIdentity());
    // Session and user are the peer's own, so the domain is the only thing left to refuse.
    EXPECT_EQ(nobody.client().call(SessionRequest(kPacketTypeConnect, SessionId(), L"nobody", L"CORP")), 1);
    EXPECT_TRUE(daemon_->waitForLog("its connect names a domain other than its account's."));
    // The refusal has to come before the connect is handled, so the handler's own log line must be
    // missing.
    EXPECT_EQ(daemon_->countInLog("Recieved Client Connect."), 0u);
}

} // namespace
