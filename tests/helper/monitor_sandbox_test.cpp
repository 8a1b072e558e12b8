// The system configuration monitor in a sandbox of its own (network and host name
// namespaces, a private /run/systemd): real address, host-name and console-user changes
// post the notification, and the address text follows them.
#include "PelloraHelper/PelloraHelper/SystemConfigurationMonitor.h"

#include "tests/client/PacketFields.h"
#include "tests/helper/ManagerFixture.h"
#include "Platform/ProcessRunner.h"
#include "Platform/RunLoop.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

using clienttest::RunLoopUntil;
using managertest::Ip;

namespace {

// Writes a login-state file the way logind does: a new file renamed into place.
void Stage(const std::string& path, const std::string& text)
{
    testutil::WriteFile(path + ".new", text);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(managertest::OwnHostAndLoginState()) << "run this test in tests/helper/sandbox-own-host";
        std::filesystem::create_directories("/run/systemd/seats");
        std::filesystem::create_directories("/run/systemd/sessions");
        std::filesystem::create_directories("/run/systemd/users");
        monitor_ = std::make_unique<SystemConfigurationMonitor>(*loop_, center_);
        center_.addObserver(SystemConfigurationDidChangeNotification, [this](const Notification&) { ++posted_; });
    }
    void TearDown() override { monitor_.reset(); }

    std::unique_ptr<platform::RunLoop> loop_ = platform::CreateAsioRunLoop();
    NotificationCenter center_;
    std::unique_ptr<SystemConfigurationMonitor> monitor_;
    int posted_ = 0;
};

TEST_F(MonitorTest, AddressesOnAVethPairNotifyAndShow)
{
    EXPECT_EQ(monitor_->localIPs(), std::optional<std::string>(""));  // loopback only
    Ip({"link", "add", "pv0", "type", "veth", "peer", "name", "pv1"});
    Ip({"addr", "add", "192.0.2.1/24", "dev", "pv0"});
    Ip({"-6", "addr", "add", "2001:db8::1/64", "dev", "pv0", "nodad"});
    Ip({"link", "set", "pv0", "up"});
    Ip({"link", "set", "pv1", "up"});
    // Once the addresses show, the pair goes away again; then the text is empty.
    int phase = 0;
    int mark = 0;
    const bool done = RunLoopUntil(*loop_, [&] {
        if (phase == 0 && posted_ > 0 && monitor_->localIPs() == "192.0.2.1, 2001:db8::1") {
            phase = 1;
            mark = posted_;
            Ip({"link", "del", "pv0"});
        } else if (phase == 1 && posted_ > mark && monitor_->localIPs() == "") {
            phase = 2;
        }
        return phase == 2;
    });
    EXPECT_TRUE(done) << "phase " << phase << ", text " << monitor_->localIPs().value_or("none");
}

TEST_F(MonitorTest, ALinkWithoutCarrierKeepsItsAddressOutOfTheText)
{
    // pv0 is up with its address but its peer is down: no carrier (an unplugged cable).
    Ip({"link", "add", "pv0", "type", "veth", "peer", "name", "pv1"});
    Ip({"addr", "add", "192.0.2.1/24", "dev", "pv0"});
    Ip({"link", "set", "pv0", "up"});
    ASSERT_TRUE(RunLoopUntil(*loop_, [&] { return posted_ > 0; }));
    EXPECT_EQ(monitor_->localIPs(), std::optional<std::string>(""));
    // The cable plugged in: the link runs and its address counts.
    Ip({"link", "set", "pv1", "up"});
    EXPECT_TRUE(RunLoopUntil(*loop_, [&] { return monitor_->localIPs() == "192.0.2.1"; }))
        << monitor_->localIPs().value_or("none");
}

TEST_F(MonitorTest, HostNameChangeNotifies)
{
    const std::string name = "pellora-monitor-test";
    ASSERT_EQ(sethostname(name.data(), name.size()), 0);
    EXPECT_TRUE(RunLoopUntil(*loop_, [&] { return posted_ > 0; }));
    EXPECT_EQ(monitor_->hostname(), std::optional<std::string>(name));
}

TEST_F(MonitorTest, ConsoleUserChangeNotifies)
{
    EXPECT_EQ(monitor_->consoleUser(), std::nullopt);
    Stage("/run/systemd/seats/seat0", "ACTIVE=c1\nACTIVE_UID=0\n");
    EXPECT_TRUE(RunLoopUntil(*loop_, [&] { return posted_ > 0; }));
    EXPECT_EQ(monitor_->consoleUser(), std::optional<std::string>("root (0, 0)"));
}

} // namespace
