// The connection manager against the real pellorad and the test print-management server:
// it connects, and after a daemon restart it tries every 5 s until it is connected again.
#include "tests/helper/ManagerFixture.h"

#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Configuration.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/tqpserver/TestServer.h"

#include <iostream>

using managertest::ManagerFixture;
using namespace std::chrono_literals;

namespace {

class ManagerRealDaemonTest : public ManagerFixture {
protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        PelloraWriteConfiguration("127.0.0.1", 5000, 5001, 8089);
        server_ = std::make_unique<tqpserver::TestServer>("127.0.0.1", 5000);
        server_->setWorkstation("127.0.0.1", 5001);
        server_->start();
    }

    void TearDown() override
    {
        ManagerFixture::TearDown();
        if (daemon_) {
            EXPECT_TRUE(daemon_->stop());
            EXPECT_TRUE(daemon_->sanitizerClean());
            if (HasFailure())
                std::cerr << "---- pellorad log ----\n" << daemon_->log() << "----\n";
        }
    }

    void startDaemon()
    {
        testsupport::DaemonOptions options;
        options.arguments = {"7"};
        daemon_ = std::make_unique<testsupport::DaemonProcess>(options);
        ASSERT_TRUE(daemon_->waitForSocket());
    }

    std::unique_ptr<tqpserver::TestServer> server_;
    std::unique_ptr<testsupport::DaemonProcess> daemon_;
};

TEST_F(ManagerRealDaemonTest, ConnectsAndAfterARestartRetriesUntilConnected)
{
    startDaemon();
    startManager();
    onLoop([this] { manager_->start(); });
    // Every connect asks whether client billing is on (request 35): the daemon asks the
    // server, answers and keeps the client.
    EXPECT_TRUE(manager_->isConnectedToServer());
    EXPECT_TRUE(manager_->isClientBillingEnabled());
    const std::size_t connected = daemon_->log().find("Recieved Client Connect.");
    ASSERT_NE(connected, std::string::npos);
    EXPECT_EQ(daemon_->countInLog("Client removed:", connected), 0u);
    EXPECT_EQ(status(), "");

    // The daemon goes away: the manager sees its connection close, says so once and
    // retries; the application restarts the manager as it does on
    // "PelloraDaemonRestart" while the daemon is not back yet.
    const std::string noDaemon = "Could not Connect to the Pellora Daemon";
    EXPECT_TRUE(daemon_->stop());
    daemon_.reset();
    ASSERT_TRUE(managertest::WaitUntil([&] { return status() == noDaemon; }));
    EXPECT_EQ(count(DisplayPelloraNotification, noDaemon), 1u);
    onLoop([this] {
        manager_->stop();
        manager_->start();
    });
    EXPECT_EQ(status(), noDaemon);
    advance(5s);
    EXPECT_EQ(count(DisplayPelloraNotification, noDaemon), 3u);

    startDaemon();
    advance(5s);
    EXPECT_TRUE(manager_->isConnectedToServer());
    EXPECT_EQ(status(), "");
    EXPECT_EQ(count(DisplayPelloraNotification, noDaemon), 3u);

    // Back once more, this time with a retry still armed when the daemon's restart notice
    // starts the manager: one connect request per reconnect.
    EXPECT_TRUE(daemon_->stop());
    daemon_.reset();
    ASSERT_TRUE(managertest::WaitUntil([&] { return !manager_->isConnectedToServer(); }));
    startDaemon();
    onLoop([this] { manager_->start(); });
    EXPECT_TRUE(manager_->isConnectedToServer());
    advance(5s);
    advance(5s);
    EXPECT_EQ(daemon_->countInLog("Recieved Client Connect."), 1u) << daemon_->log();
}

} // namespace
