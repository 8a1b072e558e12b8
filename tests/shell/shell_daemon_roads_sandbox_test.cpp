// The built pellorash with the real pellorad doing the work: raw prints at printer
// receivers, uploads at the test TQP server, a driver package installed on a throw-away
// overlay of the system, and a server queue installed into a private cupsd.
#include "shell_test_util.h"

#include "Common/Configuration.h"
#include "support/cupsd/PrivateCupsd.h"
#include "support/daemon/DaemonProcess.h"
#include "support/printers/RawReceiver.h"
#include "support/tqpserver/DriverHandlers.h"
#include "support/tqpserver/TestServer.h"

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

// A test server, a daemon configured for it and a private cupsd for the local queues.
class ShellDaemonRoads : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.start();
        PelloraWriteConfiguration("127.0.0.1", server_.port(), 5001, 8089);
        testsupport::CupsdOptions cupsOptions;
        cupsOptions.extraBackends.push_back(
            {"pelloracbe", std::string(PELLORA_BINARY_DIR) + "/bin/pelloracbe", 0700});
        cupsd_ = std::make_unique<testsupport::PrivateCupsd>(cupsOptions);
        // The daemon, the shell and the lpadmin it runs all reach this cupsd.
        cupsd_->exportServer();
        shell_.environment = {cupsd_->serverEnv()};
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        options.environment = {cupsd_->serverEnv()};
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }

    void TearDown() override
    {
        if (daemonStopped_)
            return;
        EXPECT_EQ(daemon_->stop(), std::optional<int>(0));
        EXPECT_TRUE(daemon_->sanitizerClean()) << daemon_->log();
    }

    ShellRun shell(const std::vector<std::string>& arguments) { return RunShell(arguments, {}, shell_); }

    tqpserver::TestServer server_;
    std::unique_ptr<testsupport::PrivateCupsd> cupsd_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;
    shelltest::ShellOptions shell_;
    bool daemonStopped_ = false;
};

// A server queue becomes a managed local queue; a refused installation makes none.
TEST_F(ShellDaemonRoads, InstallsAServerQueue)
{
    auto queue = std::make_shared<trans::SearchPrinter>();
    queue->idText = "Q-1";
    queue->name = L"Floor 2";
    queue->model = L"Margins Test Printer";
    server_.setAnswer(tqpserver::kCmdPrinterSearch, tqpserver::SearchAnswer {{queue}});

    tqpserver::InstallScript refused;
    refused.answer = 0;
    server_.setAnswer(tqpserver::kCmdPrinterInstall, refused);
    auto run = shell({"installremqueue", "Q-1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Printer driver installation failed with status "), std::string::npos) << run.out;
    EXPECT_NE(cupsd_->run({"lpstat", "-v", "Floor_2"}).status, 0) << "no queue after a refusal";

    tqpserver::InstallScript script;
    script.printerName = L"Floor 2";
    script.model = L"Margins Test Printer";
    script.driverId = "driver-1";
    const std::string ppd = testutil::ReadFile(kFixtures + "/margins.ppd");
    script.configData.assign(ppd.begin(), ppd.end());
    server_.setAnswer(tqpserver::kCmdPrinterInstall, script);
    run = shell({"installremqueue", "Q-1"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Printer queue installation returned 0.\n"), std::string::npos) << run.out;
    EXPECT_EQ(cupsd_->run({"lpstat", "-v", "Floor_2"}).output,
              "device for Floor_2: pelloracbe://127.0.0.1/" + std::to_string(server_.port()) + "/Q-1/driver-1\n");
}

TEST_F(ShellDaemonRoads, TheDaemonGoingAwayEndsTheInstallationWait)
{
    auto queue = std::make_shared<trans::SearchPrinter>();
    queue->idText = "Q-1";
    queue->name = L"Floor 2";
    server_.setAnswer(tqpserver::kCmdPrinterSearch, tqpserver::SearchAnswer {{queue}});
    // The server takes the installation request and answers it only when the test ends.
    auto reached = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct ReleaseOnExit {
        std::promise<void>& release;
        ~ReleaseOnExit() { release.set_value(); }
    } releaseOnExit {release};
    server_.setHandler(tqpserver::kCmdPrinterInstall,
                       [reached, released](tqpserver::TestServer&, trans::CTQPCommClass&, tqpserver::Arrival&) {
                           try {
                               reached->set_value();
                           } catch (const std::future_error&) {
                               // a second request: the first one was told already
                           }
                           released.wait_for(120s);
                       });
    std::future<void> requested = reached->get_future();
    // A bound on a failing test's wait only.
    shell_.environment.push_back("PELLORASH_TEST_INSTALL_WAIT_SECONDS=120");
    auto waiting = std::async(std::launch::async, [this] { return shell({"installremqueue", "Q-1"}); });
    ASSERT_EQ(requested.wait_for(30s), std::future_status::ready);
    daemon_->signal(SIGKILL);
    daemonStopped_ = true;
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    const ShellRun run = waiting.get();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "The connection to pellorad closed before the printer queue was installed.\n");
}

} // namespace
