// The debug install request runs dpkg for real; this test runs in a throw-away overlay
// of the system (tests/support/overlay-root), so the machine never changes.
#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "tests/daemon/DebianPackages.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/testutil/RunningDaemonTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends debug install requests to a running daemon, first as an unprivileged user in the lpadmin
// group and then as root, and checks both the integer reply and what changed on the system. The
// fixture's helpers build the request packet and ask dpkg whether a package is known. The order of
// the calls matters: the refused attempt comes first, while the package and its postinst marker
// are still absent, so their later presence can only come from root's request.
class DebugInstallTest : public testutil::RunningDaemonTest {
protected:
    void SetUp() override
    {
        // This check must come before the base SetUp: the assertion returns at once, and
        // googletest skips the test body after a fatal failure here, so no request is ever sent
        // outside the overlay.
        const char* overlay = std::getenv("PELLORA_IN_OVERLAY");
        ASSERT_TRUE(overlay != nullptr && std::string(overlay) == "1") << "dpkg would change the machine";
        ASSERT_NO_FATAL_FAILURE(testutil::RunningDaemonTest::SetUp());
    }

    static testsupport::PacketBytes debugInstall(const std::string& path, uint32_t id)
    {
        auto request = testsupport::MakeRequest<PacketDebugInstall>(kPacketTypeDebugInstall, id);
        CopyPacketText(request.fPath, path);
        return testsupport::BytesOf(request);
    }

    static bool installed(const std::string& name)
    {
        // An exit status of zero means that dpkg's database has an entry for the name; an unknown
        // package gives a nonzero one.
        return testsupport::RunProgram({"dpkg", "-s", name}).status == 0;
    }
};

TEST_F(DebugInstallTest, OnlyRootInstallsAndTheReplyIsDpkgsWaitStatus)
{
    const fs::path deb = "/var/tmp/pellora-debug-install.deb";
    packagetest::MakeDebianPackage(deb, "pellora-debug-install", {{"usr/share/pellora-debug-install/marker", "m"}},
                                   "#!/bin/sh\ntouch /var/tmp/postinst-ran\n");
    fs::permissions(deb, fs::perms(0644));
    const fs::path notAPackage = "/var/tmp/not-a-package.deb";
    testutil::WriteFile(notAPackage.string(), "plain text\n");

    // An administrator may not: the maintainer scripts would run as root.
    testsupport::Identity admin = testsupport::NobodyIdentity();
    const group* lpadmin = getgrnam("lpadmin");
    ASSERT_NE(lpadmin, nullptr);
    admin.groups = {lpadmin->gr_gid};
    testsupport::ConnectionAs adminClient(admin);
    EXPECT_EQ(adminClient.client().call(debugInstall(deb, 1)), std::optional<int32_t>(1));
    EXPECT_FALSE(installed("pellora-debug-install"));
    EXPECT_FALSE(fs::exists("/var/tmp/postinst-ran"));

    auto root = testsupport::RawClient::Connect();
    const auto failed = root.call(debugInstall(notAPackage, 2), 60s);
    ASSERT_TRUE(failed);
    // The reply is undecoded: on Linux an exit code of 1 arrives as 256. The plain 1 of the
    // refusal above would decode as death by signal 1, so WIFEXITED tells the two apart.
    EXPECT_TRUE(WIFEXITED(*failed) && WEXITSTATUS(*failed) != 0) << *failed;

    EXPECT_EQ(root.call(debugInstall(deb, 3), 60s), std::optional<int32_t>(0));
    EXPECT_TRUE(installed("pellora-debug-install"));
    EXPECT_EQ(testutil::ReadFile("/usr/share/pellora-debug-install/marker"), "m");
    // The postinst creates this file, so it shows that the package was configured as well as
    // unpacked.
    EXPECT_TRUE(fs::exists("/var/tmp/postinst-ran"));
    EXPECT_TRUE(daemon_->waitForLog("Starting to install /var/tmp/pellora-debug-install.deb."));
}

} // namespace
