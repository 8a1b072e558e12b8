// The built pellorash's commands that go through the real pellorad to the test TQP
// server or a printer: the server's queues, uploads and the checks before them, and who
// may print or install through the daemon.
#include "tests/shell/ShellRun.h"

#include "Common/Configuration.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/tqpserver/DriverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using shelltest::RunShell;

const std::string kFixtures = std::string(PELLORA_SOURCE_DIR) + "/tests/shell/fixtures";

std::shared_ptr<trans::SearchPrinter> ServerQueue(const std::string& id, const std::wstring& name,
                                                  const std::wstring& location, const std::wstring& model)
{
    auto queue = std::make_shared<trans::SearchPrinter>();
    queue->idText = id;
    queue->name = name;
    queue->location = location;
    queue->model = model;
    return queue;
}

// One test server and one daemon configured for it, shared by the cases of a test.
class ShellServerQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.start();
        PelloraWriteConfiguration("127.0.0.1", server_.port(), 5001, 8089);
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }

    void TearDown() override
    {
        EXPECT_EQ(daemon_->stop(), std::optional<int>(0));
        EXPECT_TRUE(daemon_->sanitizerClean()) << daemon_->log();
    }

    tqpserver::TestServer server_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;
};

TEST_F(ShellServerQueues, ListsTheServersQueuesAndFindsOnlyKnownIds)
{
    // The server sends its queues in order; the daemon lists them last first.
    server_.setAnswer(tqpserver::kCmdPrinterSearch,
                      tqpserver::SearchAnswer {{ServerQueue("Q-2", L"Sales & <Marketing>", L"Floor 3", L"Acme Jet"),
                                                ServerQueue("Q-1", L"Floor 2 \u00e4", L"North <wing>", L"Acme & Co")}});
    auto run = RunShell({"listremqueues"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Floor 2 \u00e4\n"
                       "  id:       Q-1\n"
                       "  location: North <wing>\n"
                       "  model:    Acme & Co\n"
                       "Sales & <Marketing>\n"
                       "  id:       Q-2\n"
                       "  location: Floor 3\n"
                       "  model:    Acme Jet\n");
    const auto search = server_.waitFor<tqpserver::SearchArrival>(tqpserver::kCmdPrinterSearch);
    ASSERT_TRUE(search);
    EXPECT_EQ(search->criteria.name, L"");

    run = RunShell({"listremqueues", "x"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Did not attempt to list remote queues Wrong number of arguments.\n");

    run = RunShell({"installremqueue", "Q-9"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Could not find any remote queue with entered printer id\n");
}

// The checks each upload makes before it asks the daemon: nothing reaches the server.
TEST_F(ShellServerQueues, UploadsRefuseWhatTheyCannotSend)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    const std::string ppd = kFixtures + "/margins.ppd";
    const std::string attempt = "Attempting to upload printer queue.\n";
    const Case cases[] = {
        {{"uploadqueue", "-d", "/var/tmp/no-such.deb"}, 1, attempt + "Invalid .pkg path.\n"},
        {{"uploadqueue", "-d", ppd, "-p", ppd}, 1, attempt + "Error parsing file.\n"},
        {{"uploadqueue", "-p", kFixtures + "/markers-backend"}, 1,
         attempt + "Error parsing ppd file, check filename!\n"},
        {{"uploadqueue", "-i", "0"}, 1, attempt + "Local printer queue index out of bounds.\n"},
        {{"uploadqueue", "-v", "2.0"}, 2,
         attempt + "Failed to upload queue. Wrong number of arguments to uploadqueue.\n"},
        {{"uploadqueue", "-x", "1"}, 2, attempt},
        {{"uploadconfig", "-i", "0"}, 2, "Invalid number of arguments to uploadconfiguration\n"},
        {{"uploadconfig", "-i", "0", "-x", "c"}, 2, ""},
        {{"uploadconfig", "-i", "3", "-c", "Duplex"}, 1,
         "Uploading configuration for printer with index 3.\nIndex out of bounds\n"},
        {{"rawprint", "-f", ppd}, 2, "Did not attempt to print using raw. Wrong number of arguments.\n"},
        {{"lprprint", "-f", ppd, "-f", ppd}, 2, ""},
    };
    // No print system answers: the local queue list is empty. The commands run in this
    // process, connected as the program connects at its start.
    setenv("CUPS_SERVER", "/var/tmp/no-cupsd.sock", 1);
    ASSERT_EQ(connectToDaemon(), 0);
    for (const Case& c : cases) {
        const auto run = shelltest::RunInProcess(c.arguments);
        const std::string label = c.arguments[0] + " " + c.arguments[1];
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(run.out, c.out) << label;
        if (c.status == 2) {
            EXPECT_NE(run.err.find("Usage: " + c.arguments[0]), std::string::npos) << label << run.err;
        }
    }
    ReleaseProxy();
    EXPECT_EQ(daemon_->countInLog("Recieved Client Upload"), 0u) << daemon_->log();
}

// Only root and the print administrators may make the daemon print or install.
TEST_F(ShellServerQueues, OthersCannotPrintOrInstallThroughTheDaemon)
{
    shelltest::ShellOptions nobody;
    nobody.runAs = testsupport::NobodyIdentity();
    const std::string file = kFixtures + "/margins.ppd";
    for (const char* command : {"rawprint", "lprprint"}) {
        const auto run = RunShell({command, "-f", file, "-p", "127.0.0.1"}, {}, nobody);
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_EQ(run.out, std::string("Attempting to print the file ") + file + " on printer 127.0.0.1 using port " +
                               (std::string(command) == "rawprint" ? "9100" : "515") + "\nPrint failed.\n")
            << command;
    }
    const auto run = RunShell({"installpkg", "/var/tmp/driver.deb"}, {}, nobody);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Attempting to install /var/tmp/driver.deb\nDriver installation failed!\n");
}

} // namespace
