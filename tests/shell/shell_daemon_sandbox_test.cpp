// The built pellorash with the real pellorad: connect and disconnect, the server
// connection through the daemon, and the configuration the daemon writes.
#include "tests/shell/ShellRun.h"

#include "Common/Configuration.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/pty/PtyProcess.h"
#include "tests/support/tqpserver/Commands.h"
#include "tests/support/tqpserver/TestServer.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using shelltest::Count;
using shelltest::RunShell;

// Expected as the very start of standard output from a shell run with -i. The tests compare that
// stream exactly, so a prompt or echo appearing there would fail them.
const char* const kWelcome = "Welcome to the Pellora Interactive Shell for Linux\nVersion 1.3.5.1322.local\n";

using testutil::ReadFile;

// Owns the daemon for one test. Each test prepares what the daemon should find, such as a
// configuration, and only then calls startDaemon(); TearDown() ends the daemon and checks how it
// ended, unless the test has already stopped it itself.
class ShellWithDaemon : public ::testing::Test {
protected:
    // A failed ASSERT here returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to end the test too. daemon_ is set before the wait, which lets
    // TearDown() stop a process whose socket never appeared.
    void startDaemon()
    {
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }

    void TearDown() override
    {
        // Covers a test that ended before startDaemon() made the object, and a daemon without a
        // process id.
        if (!daemon_ || !daemon_->pid())
            return;
        // Besides exit status 0, the daemon's sanitizer result must be good; the log is printed
        // when it is not.
        if (!stopped_) {
            EXPECT_EQ(daemon_->stop(), std::optional<int>(0));
            EXPECT_TRUE(daemon_->sanitizerClean()) << daemon_->log();
        }
    }

    std::unique_ptr<testsupport::DaemonProcess> daemon_;
    // A test that calls daemon_->stop() itself sets this, so that TearDown() does not stop the
    // same process a second time.
    bool stopped_ = false;
};

TEST_F(ShellWithDaemon, ConnectDisconnectAndConnectAgain)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // The shell connected at start-up: connect finds it connected.
    const auto run = RunShell({"-i"}, "connect\ndisconnect\ndisconnect\nconnect\nconnect\nquit\n");
    EXPECT_EQ(run.status, 0);
    const std::string already = "This instance of pellorash is already connected to pellorad. Use the command "
                                "'disconnect' to close the connection before attempting to connect again.\n";
    // The six input lines in order: connect gives 1 (already connected), the first disconnect
    // succeeds, the second finds nothing to close, connect gives 0, the next connect gives 1
    // again, and quit prints nothing.
    EXPECT_EQ(run.out, std::string(kWelcome) + "Connecting to daemon.\nConnect returned 1. " + already +
                           "This instance of pellorash is now disconnected from pellorad.\n"
                           "This instance of pellorash was never connected to pellorad and is still not "
                           "connected.\n"
                           "Connecting to daemon.\nConnect returned 0. This is OK. You are now connected to "
                           "pellorad.\n"
                           "Connecting to daemon.\nConnect returned 1. " +
                           already);
    // Every connection said goodbye: the start-up pair and the second one.
    EXPECT_TRUE(daemon_->waitForLog("Recieved Client Goodbye.", 10s, 4));
}

TEST_F(ShellWithDaemon, SaveParamIsWrittenByTheDaemonAndRefusedToOthers)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // No connect command is needed first: a one-shot shell also uses its start-up connection. The
    // result of the write shows up on standard error, while standard output stays empty.
    auto run = RunShell({"saveparam", "-i", "10.20.30.40", "-s", "6000", "-l", "6001"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("writeConfiguration err = 0"), std::string::npos) << run.err;

    // A second shell process reads the values back, so they must have reached the configuration
    // file and not just the first shell's memory.
    run = RunShell({"displayparam"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ServerIP:     10.20.30.40\nPort:         6000\nListenerPort: 6001\n");

    // Another user may connect but not change the daemon's configuration.
    const std::string before = ReadFile(kServerConfigurationPath);
    shelltest::ShellOptions nobody;
    nobody.runAs = testsupport::NobodyIdentity();
    // The values differ from the saved ones in all three fields, so a write that slipped through
    // would change the file and fail the comparison below.
    run = RunShell({"saveparam", "-i", "10.9.9.9", "-s", "7000", "-l", "7001"}, {}, nobody);
    EXPECT_NE(run.err.find("writeConfiguration err = 1"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out, "Only root may change the server. Run this command with sudo.\n");
    EXPECT_EQ(ReadFile(kServerConfigurationPath), before);
}

TEST_F(ShellWithDaemon, ServerConnectThroughTheDaemon)
{
    // Port 0 lets the system pick a free port. The real number is known only after start(), so the
    // configuration is written after that, and before the daemon starts so that it is there from
    // the beginning.
    auto server = std::make_unique<tqpserver::TestServer>("127.0.0.1", 0);
    server->start();
    PelloraWriteConfiguration("127.0.0.1", server->port(), 5001, 8089);
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    // Both outcomes exit with 0; only the printed number and text tell them apart. The -2 for an
    // unreachable server also differs from the -1 that sconnect prints when there is no daemon.
    const std::string ok = "connectToPellora returns 0\nThis is OK. You are now connected to a Pellora Server.\n";
    const std::string notOk = "connectToPellora returns -2\nThis is not OK. Could not establish a connection to "
                              "the selected Pellora server.\n";
    auto run = RunShell({"sconnect"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, ok);
    // Checks the server's side as well: the session command has to arrive there, not merely be
    // reported as a success by the shell.
    EXPECT_TRUE(server->waitForArrival(tqpserver::kCmdStartClientSession));

    // The daemon keeps running and only the server goes, so the second sconnect tests the daemon's
    // report of a failed connection.
    server->stop();
    run = RunShell({"sconnect"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, notOk);
}

// The daemon goes away under a connected interactive shell: the request that finds the
// connection broken is told, the next one's exception is printed and the shell goes on.
TEST_F(ShellWithDaemon, BrokenConnectionIsReportedAndTheShellGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // A pseudo terminal keeps the shell alive between steps, so the daemon can be stopped while
    // the shell waits at its prompt.
    testsupport::PtyProcess shell({shelltest::ShellBinaryPath(), "-i"}, {"TERM=vt100"});
    ASSERT_TRUE(shell.waitForOutput("pellora> ")) << shell.output();
    // The shell opens two connections at start-up. Waiting for both log entries makes sure the
    // daemon knows them before it is stopped; otherwise the test could catch a half-made
    // connection instead of a broken one.
    ASSERT_TRUE(daemon_->waitForLog("Adding client:", 10s, 2));
    EXPECT_EQ(daemon_->stop(), std::optional<int>(0));
    stopped_ = true;

    shell.type("sconnect\r");
    // The count of 2 covers the whole output: the start-up prompt is the first, the one after
    // sconnect the second.
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 2)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "This is not OK. Could not establish"), 1u) << shell.output();
    // Taken before typing, so the searches below see only what the second request prints and
    // cannot match the earlier prompt.
    std::size_t from = shell.outputSize();
    shell.type("sconnect\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 1, from)) << shell.output();
    EXPECT_NE(shell.output().find("Broken socket!", from), std::string::npos) << shell.output();
    from = shell.outputSize();
    shell.type("help conn\r");
    EXPECT_TRUE(shell.waitForOutput("Usage: connect", 20s, 1, from)) << shell.output();
    shell.type("quit\r");
    // Leaving the interactive shell with quit gives 0, although quit as a one-shot command exits
    // with 255.
    EXPECT_EQ(shell.waitForExit(), std::optional<int>(0));
}

} // namespace
