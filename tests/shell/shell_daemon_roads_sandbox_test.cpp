// The built pellorash with the real pellorad doing the work: raw prints at printer
// receivers, uploads at the test TQP server, a driver package installed on a throw-away
// overlay of the system, and a server queue installed into a private cupsd.
#include "tests/shell/ShellRun.h"

#include "Common/Configuration.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using shelltest::RunShell;
using shelltest::ShellRun;

const std::string& kFixtures = shelltest::FixturesFolder();

std::string TemporaryFolder()
{
    // mkdtemp() writes the final name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/var/tmp/shell-roads-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

// A test server and a daemon configured for it; a private cupsd for the local queues
// where a test needs one.
class ShellDaemonRoads : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.start();
        // The server must be started first, because the configuration needs its port.
        PelloraWriteConfiguration("127.0.0.1", server_.port(), 5001, 8089);
    }

    // The cupsd comes before the daemon, whose environment names it. An ASSERT in a helper only
    // leaves the helper, so callers wrap this in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void startDaemon(bool withCupsd)
    {
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        if (withCupsd) {
            testsupport::CupsdOptions cupsOptions;
            // CUPS runs a backend as root when its mode gives group and others no rights, as 0700
            // does.
            cupsOptions.extraBackends.push_back(
                {"pelloracbe", std::string(PELLORA_BINARY_DIR) + "/bin/pelloracbe", 0700});
            cupsd_ = std::make_unique<testsupport::PrivateCupsd>(cupsOptions);
            // The daemon, the shell and the lpadmin it runs all reach this cupsd; the
            // shell reads the queues' own descriptions in its folder.
            cupsd_->exportServer();
            shell_.environment = {cupsd_->serverEnv(), "CUPS_SERVERROOT=" + cupsd_->folder() + "/root"};
            options.environment = {cupsd_->serverEnv()};
        }
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }

    void TearDown() override
    {
        // There is nothing to check if the daemon never started, or if the test killed it: a
        // killed daemon cannot return exit status 0.
        if (!daemon_ || daemonStopped_)
            return;
        EXPECT_EQ(daemon_->stop(), std::optional<int>(0));
        EXPECT_TRUE(daemon_->sanitizerClean()) << daemon_->log();
    }

    ShellRun shell(const std::vector<std::string>& arguments) { return RunShell(arguments, {}, shell_); }

    // Members are destroyed in reverse order, so the daemon goes before the cupsd and the server
    // it talks to.
    tqpserver::TestServer server_;
    std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;
    shelltest::ShellOptions shell_;
    bool daemonStopped_ = false;
};

TEST_F(ShellDaemonRoads, RawAndLprPrintsReachThePrinters)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon(false));
    // Both receivers exist before the first print, so each command finds its port open: 9100 for
    // rawprint, 515 for lprprint.
    testsupport::RawReceiver raw("127.0.0.1", 9100);
    testsupport::RawReceiver lpd("127.0.0.1", 515);
    const std::string file = kFixtures + "/margins.ppd";
    const std::string bytes = testutil::ReadFile(file);
    struct Case {
        const char* command;
        const char* port;
        testsupport::RawReceiver& receiver;
    };
    for (const Case& c : {Case {"rawprint", "9100", raw}, Case {"lprprint", "515", lpd}}) {
        const auto run = shell({c.command, "-f", file, "-p", "127.0.0.1"});
        EXPECT_EQ(run.status, 0) << c.command;
        EXPECT_EQ(run.out, "Attempting to print the file " + file + " on printer 127.0.0.1 using port " + c.port +
                               "\nPrint successful.\n");
        // Once the connection is closed no more bytes can come, so the comparison below sees the
        // whole job.
        ASSERT_TRUE(c.receiver.waitForClosed(1, 20s)) << c.command;
        // The bytes must equal the file exactly on both ports, so lprprint too sends the file with
        // nothing around it.
        EXPECT_EQ(c.receiver.received(), std::vector<std::string> {bytes}) << c.command;
    }
}

TEST_F(ShellDaemonRoads, UploadsReachTheServer)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon(true));
    const std::string folder = TemporaryFolder();
    const std::string package = shelltest::BuildFixtureDriverPackage(folder);
    const std::string ppd = kFixtures + "/margins.ppd";
    // This is the only queue the test adds, and the later "-i 0" commands refer to it.
    cupsd_->addQueue("Beta", "file:///dev/null", ppd);

    // One printer description, with and without a package.
    auto run = shell({"uploadqueue", "-p", ppd, "-v", "7.1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Attempting to upload printer queue.\n");
    // The number picks an arrival of this command, counted from 0. The three queue uploads are
    // therefore 0, 1 and 2, while the configuration upload further down has another command and
    // starts at 0 again.
    auto single = server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage, 0, 30s);
    ASSERT_TRUE(single);
    // A description sent alone arrives with major format 1, the package below with 2.
    EXPECT_EQ(single->formatMajor, 1);
    EXPECT_EQ(single->brandModels,
              (std::vector<std::pair<std::wstring, std::wstring>> {{L"Pellora", L"Margins Test Printer"}}));

    // A package alone: every description in it.
    run = shell({"uploadqueue", "-d", package, "-v", "3.0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Attempting to upload printer queue.\nQueue uploaded successfully.\n");
    auto several = server_.waitFor<tqpserver::DriverPackageArrival>(tqpserver::kCmdDriverPackage, 1, 30s);
    ASSERT_TRUE(several);
    EXPECT_EQ(several->formatMajor, 2);
    EXPECT_EQ(several->brandModels,
              (std::vector<std::pair<std::wstring, std::wstring>> {{L"Pellora", L"Margins Test Printer"}}));
    EXPECT_FALSE(several->fileBytes.empty());

    // A local queue's own description.
    run = shell({"uploadqueue", "-i", "0"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The shell must read the cupsd's own copy of the description, not the fixture file the queue
    // was made from.
    const std::string queuePpd = cupsd_->folder() + "/root/ppd/Beta.ppd";
    // No package belongs to this upload, so the name after "pkgfile" is empty and two spaces stay
    // in the text.
    EXPECT_EQ(run.out, "Attempting to upload printer queue.\nPrinter queue 0 is named Beta.\n"
                       "Printer uri is /dev/null.\nPrinter driver has shortVersion 2.5\n"
                       "Uploading pkgfile  and ppd file " +
                           queuePpd + ".\n");
    EXPECT_TRUE(server_.waitForArrival(tqpserver::kCmdDriverPackage, 2, 30s));

    // The space and the ampersand must reach the server unchanged, as the check of field3 shows.
    run = shell({"uploadconfig", "-i", "0", "-c", "Duplex & more"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Uploading configuration for printer with index 0.\n  Printer uri is /dev/null\n"
                       "  PPD file path to printer is " +
                           queuePpd + "\nModelName value Margins Test Printer\n");
    const auto config = server_.waitFor<tqpserver::ConfigDataArrival>(tqpserver::kCmdConfigData, 0, 30s);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->field3, L"Duplex & more");
    EXPECT_EQ(config->field4, L"Margins Test Printer");
    EXPECT_EQ(config->field7, "abc");
    EXPECT_EQ(config->field8, L"Beta");
    // The whole description travels as the data, byte for byte as the cupsd holds it.
    EXPECT_EQ(std::string(config->data.begin(), config->data.end()), testutil::ReadFile(queuePpd));
}

// A server queue becomes a managed local queue; a refused installation makes none.
TEST_F(ShellDaemonRoads, InstallsAServerQueue)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon(true));
    auto queue = std::make_shared<trans::SearchPrinter>();
    queue->idText = "Q-1";
    queue->name = L"Floor 2";
    queue->model = L"Margins Test Printer";
    // This search answer serves both installations below; only the answer to the install request
    // changes.
    server_.setAnswer(tqpserver::kCmdPrinterSearch, tqpserver::SearchAnswer {{queue}});

    tqpserver::InstallScript refused;
    // An answer of 0 makes the server refuse the installation.
    refused.answer = 0;
    server_.setAnswer(tqpserver::kCmdPrinterInstall, refused);
    auto run = shell({"installremqueue", "Q-1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Printer driver installation failed with status "), std::string::npos) << run.out;
    // CUPS queue names cannot hold spaces, so "Floor 2" would appear as "Floor_2". lpstat fails
    // for a queue that does not exist.
    EXPECT_NE(cupsd_->run({"lpstat", "-v", "Floor_2"}).status, 0) << "no queue after a refusal";

    tqpserver::InstallScript script;
    script.printerName = L"Floor 2";
    script.model = L"Margins Test Printer";
    script.driverId = "driver-1";
    const std::string ppd = testutil::ReadFile(kFixtures + "/margins.ppd");
    // The printer description goes to the daemon as the configuration data of the installation.
    script.configData.assign(ppd.begin(), ppd.end());
    // Replaces the refusal, so the same command now succeeds. This also shows that the refused
    // attempt left nothing behind that blocks a new one.
    server_.setAnswer(tqpserver::kCmdPrinterInstall, script);
    run = shell({"installremqueue", "Q-1"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Printer queue installation returned 0.\n"), std::string::npos) << run.out;
    EXPECT_EQ(cupsd_->run({"lpstat", "-v", "Floor_2"}).output,
              "device for Floor_2: pelloracbe://127.0.0.1/" + std::to_string(server_.port()) + "/Q-1/driver-1\n");
}

TEST_F(ShellDaemonRoads, TheDaemonGoingAwayEndsTheInstallationWait)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon(false));
    auto queue = std::make_shared<trans::SearchPrinter>();
    queue->idText = "Q-1";
    queue->name = L"Floor 2";
    server_.setAnswer(tqpserver::kCmdPrinterSearch, tqpserver::SearchAnswer {{queue}});
    // The server takes the installation request and answers it only when the test ends.
    auto reached = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    // A shared future, because the handler may run more than once and each run waits for the same
    // release.
    std::shared_future<void> released = release.get_future().share();
    // Releases the handler on every way out of the test, a failed ASSERT included. The server is a
    // fixture member and is destroyed later, so it does not have to wait for a handler still held
    // here.
    struct ReleaseOnExit {
        std::promise<void>& release;
        ~ReleaseOnExit() { release.set_value(); }
    } releaseOnExit {release};
    server_.setHandler(tqpserver::kCmdPrinterInstall,
                       [reached, released](tqpserver::TestServer&, trans::CTQPCommClass&, tqpserver::Arrival&) {
                           try {
                               // Tells the test that the request has arrived. A promise takes only
                               // one value, so a repeated request throws and is ignored.
                               reached->set_value();
                           } catch (const std::future_error&) {
                               // a second request: the first one was told already
                           }
                           released.wait_for(120s);
                       });
    std::future<void> requested = reached->get_future();
    // A bound on a failing test's wait only.
    shell_.environment.push_back("PELLORASH_TEST_INSTALL_WAIT_SECONDS=120");
    // The shell runs on another thread so that the test can kill the daemon meanwhile. A future
    // from std::async waits in its destructor, and this one is destroyed before releaseOnExit.
    // After an early return it is therefore the 120 second limits that end the wait, not the
    // release.
    auto waiting = std::async(std::launch::async, [this] { return shell({"installremqueue", "Q-1"}); });
    // The daemon may be killed only after its request has reached the server; earlier, the shell
    // might fail at some step before the wait.
    ASSERT_EQ(requested.wait_for(30s), std::future_status::ready);
    daemon_->signal(SIGKILL);
    // Set at once, so that TearDown leaves the killed daemon alone even if a later check fails.
    daemonStopped_ = true;
    // The limit of 60 seconds is well below the 120 of the handler and of the shell's own wait. A
    // shell that ends in time has noticed the closed connection and did not just run out of
    // patience.
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const ShellRun run = waiting.get();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "The connection to pellorad closed before the printer queue was installed.\n");
}

// dpkg installs into an overlay of the system that ends with the test: the case runs
// itself again inside tests/support/overlay-root, with its own daemon there.
TEST(ShellInstallPackage, RootInstallsAPackage)
{
    // The variable tells the inner run from the outer one. It must be set inside the overlay, or
    // the case would go on starting itself.
    if (std::getenv("PELLORA_IN_OVERLAY") == nullptr) {
        char self[PATH_MAX] = "";
        // readlink() adds no terminating zero, so the length it returns is used to build the path
        // below.
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        const auto inner = testsupport::RunProgram(
            {std::string(PELLORA_SOURCE_DIR) + "/tests/support/overlay-root", std::string(self, length),
             "--gtest_filter=ShellInstallPackage.RootInstallsAPackage"});
        EXPECT_EQ(inner.status, 0) << inner.output;
        // Google Test also exits with 0 when the filter matches no test, so the summary line has
        // to show that one really ran.
        EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
        return;
    }
    const std::string folder = TemporaryFolder();
    const std::string package = shelltest::BuildFixtureDriverPackage(folder);
    ASSERT_FALSE(package.empty());
    testsupport::DaemonOptions options;
    options.arguments = {"7"};
    testsupport::DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.waitForSocket());

    // The package must be missing beforehand, or finding it later would say nothing about
    // installpkg.
    EXPECT_NE(testsupport::RunProgram({"dpkg", "-s", "pellora-fixture-driver"}).status, 0);
    const auto run = RunShell({"installpkg", package});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Attempting to install " + package + "\nDriver installation completed succesfully.\n");
    EXPECT_EQ(testsupport::RunProgram({"dpkg", "-s", "pellora-fixture-driver"}).status, 0);
    // Checks the installed file itself and not only dpkg's record of the package.
    EXPECT_EQ(testutil::ReadFile(shelltest::kFixtureDriverPpd), testutil::ReadFile(kFixtures + "/margins.ppd"));
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    EXPECT_TRUE(daemon.sanitizerClean()) << daemon.log();
}

} // namespace
