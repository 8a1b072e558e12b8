// Start-up, signals and shutdown of the real pellorad, started inside the sandbox.
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/DaemonMain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Platform/RunLoop.h"
#include "Platform/SystemNotify.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/support/testutil/Polling.h"

namespace {

using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::RawClient;
using namespace std::chrono_literals;

// The state dump test spells this path out again inside its expected text, so both places have to
// change together.
constexpr char kSocket[] = "/var/tmp/vnd.pellora.pellorad/Socket";

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure of
// lstat reads as absent, not only a missing file.
bool Exists(const char* path)
{
    struct stat info {};
    return lstat(path, &info) == 0;
}

DaemonOptions WithArguments(std::vector<std::string> arguments)
{
    DaemonOptions options;
    options.arguments = std::move(arguments);
    return options;
}

// Observes a system notification on a run loop of its own thread.
class NotificationObserver {
public:
    // Registers on the loop thread and waits for it, so once the constructor returns the
    // observation is in place and error_ is set. A test that builds the observer before the daemon
    // therefore cannot miss an early post.
    explicit NotificationObserver(const char* name)
    {
        thread_.loop().invokeAndWait([&] {
            int error = 0;
            observation_ = platform::SystemNotify::observe(name, thread_.loop(), [this] {
                // One post without a socket turns the flag false for good. The flag is written
                // before the count, so a thread that sees the new count also sees the flag that
                // belongs to it. The socket is looked up when the post is handled, not when it is
                // sent.
                socketExisted_ = socketExisted_ && Exists(kSocket);
                ++count_;
            }, &error);
            error_ = observation_ ? 0 : error;
        });
    }
    ~NotificationObserver()
    {
        // The callback captures this, so the observation must be gone before the members it writes
        // to are destroyed. The reset runs on the loop, which is why it has to come before the
        // thread is stopped.
        thread_.loop().invokeAndWait([this] { observation_.reset(); });
        thread_.stop();
    }

    int error() const { return error_; }
    // Waits until every post made so far has been handled.
    void settle() { thread_.loop().invokeAndWait([] {}); }
    // Succeeds on at least this many posts. A test that needs an exact number has to call settle()
    // and then compare count().
    bool waitForCount(int count, std::chrono::milliseconds timeout)
    {
        return testutil::WaitUntil([&] { return count_ >= count; }, timeout);
    }
    int count() const { return count_; }
    bool socketExistedAtEachPost() const { return socketExisted_; }

private:
    // Declared first so that it is constructed before the members that depend on its loop and
    // destroyed after them.
    testutil::LoopThread thread_;
    std::unique_ptr<platform::SystemNotify::Observation> observation_;
    int error_ = 0;
    // Atomic because the loop thread writes it while the test thread polls it.
    std::atomic<int> count_{0};
    // Starts true and stays true when no post arrives, so it says something only together with a
    // check of the count.
    std::atomic<bool> socketExisted_{true};
};

TEST(DaemonStartupTest, LogLevelComesFromTheOnlyArgument)
{
    struct Case {
        std::vector<const char*> argv;
        int level;
    };
    // Any argument count other than one gives 5, as with "2" and "3" together. A single argument
    // counts by its leading digits: "3x" gives 3, and "abc", which has none, gives 0.
    const Case cases[] = {
        {{"pellorad"}, 5},        {{"pellorad", "0"}, 0},      {{"pellorad", "7"}, 7},
        {{"pellorad", "2", "3"}, 5}, {{"pellorad", "abc"}, 0}, {{"pellorad", "3x"}, 3},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* arg : c.argv)
            argv.push_back(const_cast<char*>(arg));
        // Ends the array with a null pointer as main's argv does. The count passed on leaves it
        // out: for "pellorad" "7" the array holds three pointers and the count is 2.
        argv.push_back(nullptr);
        EXPECT_EQ(PelloradLogLevel(static_cast<int>(c.argv.size()), argv.data()), c.level) << c.argv.size();
    }
}

TEST(DaemonStartupTest, StartsServesAndAnnouncesItsRestartOnce)
{
    // Must exist before the daemon starts, otherwise the single announcement could be over before
    // anyone listens.
    NotificationObserver observer(kDaemonRestartNotification);
    ASSERT_EQ(observer.error(), 0);

    DaemonProcess daemon(WithArguments({"7"}));
    ASSERT_TRUE(daemon.waitForSocket());
    ASSERT_TRUE(observer.waitForCount(1, 10s));

    struct stat info {};
    ASSERT_EQ(lstat(kSocket, &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // On Linux, connecting needs write permission on the socket file, so the mode has to grant it
    // to every user, whatever umask the daemon was started with.
    EXPECT_EQ(info.st_mode & 0777, 0777u);

    const std::string log = daemon.log();
    // Each search begins where the previous line was found, so the loop checks the order of the
    // lines as well as their presence. The log was read after the notification arrived, because
    // the last line sought belongs to that step.
    std::size_t at = 0;
    for (const char* line : {"Test Debug", "Test Info", "Test Notice", "Test Warning", "Test Error",
                             "Starting Pellora One Printing Daemon.", "Daemon process has process id: ",
                             "Sending restart notification."}) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }

    daemon.signal(SIGINT);
    ASSERT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.log();
    // The daemon has exited and can post nothing more, so draining the loop here makes the count
    // final. Without it a second post might still be waiting unseen.
    observer.settle();
    EXPECT_EQ(observer.count(), 1);
    EXPECT_TRUE(observer.socketExistedAtEachPost());
}

TEST(DaemonStartupTest, DefaultLevelWritesNoticesWarningsAndErrorsOnly)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.waitForSocket());
    // The start-up test shows that the five Test lines come before this one. Once it is in the
    // log, a missing Debug or Info line was left out and is not merely late.
    ASSERT_TRUE(daemon.waitForLog("Starting Pellora One Printing Daemon."));
    const std::string log = daemon.log();
    EXPECT_NE(log.find("Test Notice"), std::string::npos);
    EXPECT_NE(log.find("Test Warning"), std::string::npos);
    EXPECT_NE(log.find("Test Error"), std::string::npos);
    EXPECT_EQ(log.find("Test Debug"), std::string::npos);
    EXPECT_EQ(log.find("Test Info"), std::string::npos);
    EXPECT_EQ(log.find("Daemon process has process id"), std::string::npos);
    // Stopped before the sanitizer verdict is read, since leaks are reported when a process exits.
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

TEST(DaemonStartupTest, SigintShutsDownRemovesTheSocketAndExitsZero)
{
    DaemonProcess daemon(WithArguments({"7"}));
    ASSERT_TRUE(daemon.waitForSocket());
    RawClient client = RawClient::Connect();
    // The answered call proves that the daemon has accepted this connection. A signal sent earlier
    // could find it still waiting to be accepted, and there would be no client to close on
    // shutdown.
    ASSERT_EQ(client.call(testsupport::HeaderPacket(2, 16, 5)), 0);

    daemon.signal(SIGINT);
    ASSERT_EQ(daemon.waitForExit(), std::optional<int>(0)) << daemon.log();
    const std::string log = daemon.log();
    EXPECT_NE(log.find("killed because we're quitting."), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down Pellora One Printing Daemon."), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed with error"), std::string::npos);
    EXPECT_FALSE(Exists(kSocket));
    EXPECT_TRUE(client.waitClosed(2s));
    EXPECT_TRUE(daemon.sanitizerClean()) << log;
}

TEST(DaemonStartupTest, NonRootUserExits255WithoutSocket)
{
    DaemonOptions options = WithArguments({"7"});
    options.runAs = testsupport::NobodyIdentity();
    DaemonProcess daemon(options);
    ASSERT_EQ(daemon.waitForExit(), std::optional<int>(255)) << daemon.log();
    // Compared as a whole, so nothing else may be printed, and the text must match the daemon's
    // letter for letter. The same message has to reach the log too.
    EXPECT_EQ(daemon.standardOutput(), "Pellorad is not started with sufficient privilegies.\n");
    EXPECT_NE(daemon.log().find("Pellorad is not started with sufficient privilegies."), std::string::npos);
    EXPECT_EQ(daemon.log().find("Starting Pellora One Printing Daemon."), std::string::npos);
    // A refused start must leave neither the socket nor the notification file behind. Both checks
    // count on the sandbox holding neither beforehand.
    EXPECT_FALSE(Exists(kSocket));
    EXPECT_FALSE(Exists("/run/pellora/notify/PelloraDaemonRestart"));
}

TEST(DaemonStartupTest, SigquitDumpsClientsAndDescriptors)
{
    DaemonProcess daemon(WithArguments({"7"}));
    ASSERT_TRUE(daemon.waitForSocket());

    // Taken before any client connects, so the client section is fixed text and can be matched as
    // one piece up to the descriptor list.
    const std::string empty = daemon.stateDump();
    EXPECT_NE(empty.find("pellorad state\n-------------------\nClients: none\n\nDescriptors:\n"), std::string::npos)
        << empty;
    EXPECT_NE(empty.find("socket  SOCK_STREAM /var/tmp/vnd.pellora.pellorad/Socket -> ?"), std::string::npos)
        << empty;

    RawClient listener = RawClient::Connect();
    ASSERT_EQ(listener.listen(42), 0);
    const std::string dump = daemon.stateDump();
    EXPECT_NE(dump.find("pellorad state\n-------------------\nClients:\n  Client 0x"), std::string::npos) << dump;
    // Every search starts from the beginning, so the order of these lines is not checked. Pointers
    // are matched only up to 0x because their values change from run to run, while a line break
    // right after the equals sign demands an empty value.
    for (const char* line : {"    fSockFD            = ", "    fSockCF            = 0x",
                             "    fRunLoopSource     = 0x", "    fBufferedData      = 0x",
                             "    fPendingSends      = 0x", " (count: 0)\n", "    fPendingSendOffset = 0\n",
                             "    fListening         = true\n", "    fToken             = ",
                             "    fUsername          = \n", "    fDomain            = \n",
                             "    fSessionID         = 42\n", "\nDescriptors:\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    // The accepted connection: our own end has no address, nor has the peer.
    EXPECT_NE(dump.find("socket  SOCK_STREAM /var/tmp/vnd.pellora.pellorad/Socket -> ?"), std::string::npos);
    EXPECT_NE(dump.find(" file    '/dev/null'"), std::string::npos) << dump;
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

TEST(DaemonStartupTest, SigpipeIsLoggedAndTheDaemonLives)
{
    DaemonProcess daemon(WithArguments({"7"}));
    ASSERT_TRUE(daemon.waitForSocket());
    // The default action of SIGPIPE ends the process, so the daemon survives only by handling it.
    // The call made afterwards shows that it still serves clients.
    daemon.signal(SIGPIPE);
    ASSERT_TRUE(daemon.waitForLog("The signal SIGPIPE occured. Pellora Server or printer can not be reached?"));
    RawClient client = RawClient::Connect();
    EXPECT_EQ(client.call(testsupport::HeaderPacket(2, 16, 9)), 0);
    EXPECT_EQ(daemon.countInLog("SIGPIPE occured"), 1u);
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

TEST(DaemonStartupTest, Sigusr2NotifiesListenersOfEverySession)
{
    DaemonProcess daemon(WithArguments({"7"}));
    ASSERT_TRUE(daemon.waitForSocket());
    RawClient first = RawClient::Connect();
    RawClient second = RawClient::Connect();
    RawClient command = RawClient::Connect();
    ASSERT_EQ(first.listen(1001), 0);
    ASSERT_EQ(second.listen(1002), 0);
    // This connection is known to the daemon but never listens, so it serves as the counterexample
    // that must not receive the push.
    ASSERT_EQ(command.call(testsupport::HeaderPacket(2, 16, 3)), 0);

    daemon.signal(SIGUSR2);
    for (RawClient* listener : {&first, &second}) {
        auto packet = listener->readPacket(5s);
        ASSERT_TRUE(packet);
        // 8208 is a 16-byte header and two texts of 4096 bytes: the first starts at 16, the second
        // at 16 + 4096 = 4112, and it ends at 8208.
        ASSERT_EQ(packet->size(), 8208u);
        PacketHeader header;
        // Copied out rather than cast, because a byte buffer promises no alignment for the header.
        std::memcpy(&header, packet->data(), sizeof header);
        EXPECT_EQ(header.fType, 3u);
        EXPECT_EQ(header.fID, 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(packet->data() + 16), "test");
        EXPECT_STREQ(reinterpret_cast<const char*>(packet->data() + 4112), "test");
    }
    // Asked only after both listeners have their packets, so the push is known to have gone out by
    // then.
    EXPECT_TRUE(command.staysQuiet(100ms));
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

TEST(DaemonStartupTest, SpoolPermissionsScriptRunsOnlyWhenOnlyRootCanChangeIt)
{
    struct Case {
        mode_t mode;
        bool runs;
    };
    // 0755 lets only the owner write, 0775 adds the group and 0757 adds everyone else. Either
    // addition alone must stop the script from running.
    for (const Case c : {Case{0755, true}, Case{0775, false}, Case{0757, false}}) {
        // The trace prints the mode in decimal, so 0775 shows up as 509.
        SCOPED_TRACE(c.mode);
        // The first round leaves this marker behind, and the later rounds would take it for a run
        // of their own.
        unlink("/var/pellora/script-ran");
        {
            // The inner block closes the file before the daemon starts. Until then the text may
            // sit in the buffer, and Linux refuses to execute a file that is open for writing.
            std::ofstream script(kSpoolPermissionsScript);
            script << "#!/bin/sh\necho output that goes nowhere\ntouch /var/pellora/script-ran\n";
        }
        // Set explicitly, because the mode of a new file depends on the umask and rewriting an
        // existing file keeps its old mode.
        ASSERT_EQ(chmod(kSpoolPermissionsScript, c.mode), 0);

        DaemonProcess daemon(WithArguments({"7"}));
        ASSERT_TRUE(daemon.waitForSocket());
        if (c.runs) {
            // The script touches the marker after its echo, so once the marker exists the output
            // has been written and its absence from the log and standard output means something.
            EXPECT_TRUE(testutil::WaitUntil([] { return Exists("/var/pellora/script-ran"); }));
            EXPECT_EQ(daemon.log().find("output that goes nowhere"), std::string::npos);
            EXPECT_EQ(daemon.standardOutput().find("output that goes nowhere"), std::string::npos);
        } else {
            // Waits for the refusal first. Looking for the marker straight away would also pass if
            // the daemon had not yet decided.
            EXPECT_TRUE(daemon.waitForLog("Not running /var/pellora/spool_permissions.sh"));
            EXPECT_FALSE(Exists("/var/pellora/script-ran"));
        }
        daemon.signal(SIGINT);
        EXPECT_EQ(daemon.waitForExit(), std::optional<int>(0));
    }
}

TEST(DaemonStartupTest, Sigusr1CreatesTheTestQueueThroughLpadmin)
{
    // lpadmin accepts the pelloracbe: device only when the backend exists.
    testsupport::CupsdOptions cupsOptions;
    cupsOptions.extraBackends.push_back({"pelloracbe", "/bin/true", 0755});
    testsupport::PrivateCupsd cupsd(cupsOptions);
    // Fails if the directory already exists, so this test has to be the one that creates it in its
    // sandbox.
    ASSERT_EQ(mkdir("/var/pellora/ppd", 0755), 0);
    {
        std::ifstream from(cupsd.testPpd(), std::ios::binary);
        // The file name is the first identifier in the device address expected below, so the two
        // must stay equal. The block closes the copy before the daemon can look for it.
        std::ofstream to("/var/pellora/ppd/42D062F7-443E-11E2-8E0B-000C2958810F", std::ios::binary);
        to << from.rdbuf();
    }

    DaemonOptions options = WithArguments({"7"});
    options.environment.push_back(cupsd.serverEnv());  // lpadmin inherits the daemon's environment
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.waitForSocket());
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.waitForLog("Installing a printer queue as root"));

    testsupport::ProgramResult queue;
    // The log line announces the installation, not its end, so lpstat is repeated until it knows
    // the queue. The result of the wait is ignored because the last answer stays in queue and is
    // checked, with its output, right after.
    testutil::WaitUntil([&] {
        queue = cupsd.run({"lpstat", "-v", "Omrel_mac"});
        return queue.status == 0;
    });
    ASSERT_EQ(queue.status, 0) << queue.output << cupsd.errorLog();
    EXPECT_NE(queue.output.find("pelloracbe://0.0.0.0/5000/42D062F7-443E-11E2-8E0B-000C2958810F/"
                                "9E4CC9A4-443D-11E2-8E0B-000C2958810F"),
              std::string::npos)
        << queue.output;
    const auto description = cupsd.run({"lpstat", "-l", "-p", "Omrel_mac"});
    EXPECT_NE(description.output.find("Omrel mac"), std::string::npos) << description.output;
    EXPECT_NE(description.output.find("Managed By Pellora"), std::string::npos) << description.output;
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

} // namespace
