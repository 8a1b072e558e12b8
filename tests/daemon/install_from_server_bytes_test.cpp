// Queue installation inside the daemon's code against a server written byte by byte:
// the package names and sizes such a server may announce, and how far the daemon
// lets them reach.
#include "tests/trans/InstallWire.h"

#include "Common/Configuration.h"
#include "Common/PropertyList.h"
#include "pellorad/pellorad/Install/InstallFiles.h"
#include "pellorad/pellorad/Install/InstallationHooks.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Also the name looked for under /var/pellora/ppd, to tell whether a refused installation still
// left a PPD behind.
const std::string kQueue = "Q-STRANGE-1";

// Bytes that depend only on their index: 0 gives 1, 1 gives 12, 24 gives 265 & 0xFF = 9. As 11 is
// odd, the values repeat only after 256 bytes.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 11 + 1) & 0xFF);
    return bytes;
}

// Returns void because ASSERT_TRUE requires it; a failed assertion leaves this helper, while the
// calling test runs on.
void SetConfigurationInteger(const char* key, int value)
{
    ASSERT_TRUE(UpdatePropertyListFile(kServerConfigurationPath, 0644, [&](PlistPtr& root) {
        // Without a root there is no dictionary to hold the key, so a new one is started;
        // otherwise the other keys stay.
        if (!root)
            root.reset(plist_new_dict());
        // The dictionary takes ownership of the new node. The cast would turn a negative value
        // into a huge one, so callers pass none.
        plist_dict_set_item(root.get(), key, plist_new_uint(static_cast<uint64_t>(value)));
        return true;
    }));
}

// One installation against a server that makes `offer` at step 4.
struct Outcome {
    InstallStatus status{};
    installwire::Answers answers;
};

Outcome InstallFrom(const installwire::Offer& offer)
{
    // Comes first because the configuration needs its port, and must outlive the installation that
    // talks to it.
    installwire::ServerPeer peer(offer);
    PelloraWriteConfiguration("127.0.0.1", peer.port(), 5001, 8089);
    InstallRequest request;
    request.queueId = kQueue;
    Outcome out;
    out.status = InstallPrinterQueue(request);
    out.answers = peer.answers();
    return out;
}

bool WorkRootEmpty()
{
    // The existence check must come first: is_empty throws on a missing path.
    return !fs::exists(kInstallWorkRoot) || fs::is_empty(kInstallWorkRoot);
}

TEST(InstallFromServerBytes, PackageNamesThatAreNoPlainFileNameEndWithStatusTwoAndInStep)
{
    fs::create_directories(kInstallWorkRoot);
    // What "../x" and "../../x" would reach from the work folder.
    const std::string victims[] = {std::string(kInstallWorkRoot) + "/x", "/var/pellora/x"};
    for (const std::string& victim : victims) {
        testutil::WriteFile(victim, "victim bytes");
        // An unusual mode, so that a changed permission shows up as well as changed contents.
        ASSERT_EQ(chmod(victim.c_str(), 0604), 0);
    }
    for (const installwire::StrangeName& c : installwire::strangePackageNames()) {
        const Outcome out = InstallFrom(installwire::strangeOffer(c, 15000, 20));
        EXPECT_EQ(out.status, kInstallStatusFailed) << c.field6;
        EXPECT_EQ(out.answers.fileAnswer, 1) << c.field6;
        EXPECT_EQ(out.answers.fileFinal, 2) << c.field6;
        EXPECT_EQ(out.answers.dataFinal, 2) << c.field6;
        EXPECT_FALSE(fs::exists("/var/pellora/ppd/" + kQueue)) << c.field6;
    }
    for (const std::string& victim : victims) {
        EXPECT_EQ(testutil::ReadFile(victim), "victim bytes") << victim;
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0604)) << victim;
        // One victim lies in the work root itself and must go before the check that the root is
        // empty.
        fs::remove(victim);
    }
    EXPECT_TRUE(WorkRootEmpty());
    EXPECT_FALSE(fs::exists(std::string(kInstallWorkRoot) + "/a"));
}

TEST(InstallFromServerBytes, PackagesBeyondTheConfiguredSizeOrTheFreeSpaceAreDeclined)
{
    installwire::Offer offer;
    offer.files.packageName = "driver.zip";
    offer.files.fileFollows = true;
    offer.transferName = "driver.zip";

    // Beyond the configured size.
    SetConfigurationInteger(kInstallMaxBytesKey, 1000);
    // One byte over the limit of 1000.
    offer.package = pattern(1001);
    Outcome out = InstallFrom(offer);
    EXPECT_EQ(out.status, kInstallStatusFailed);
    EXPECT_EQ(out.answers.fileAnswer, 0);
    EXPECT_EQ(out.answers.fileFinal, -1);
    EXPECT_TRUE(WorkRootEmpty());

    // Beyond the free space of a small file system, 5 % of which is kept.
    SetConfigurationInteger(kInstallMaxBytesKey, 64 * 1024 * 1024);
    fs::create_directories(kInstallWorkRoot);
    ASSERT_EQ(chmod(kInstallWorkRoot, 0700), 0);
    ASSERT_EQ(mount("tmpfs", kInstallWorkRoot, "tmpfs", 0, "size=1m,mode=0700"), 0);
    // 1,028,096 bytes: less than the whole 1,048,576, but more than the roughly 996,147 left once
    // 5 % is kept.
    offer.package = pattern(1024 * 1024 - 20 * 1024);
    out = InstallFrom(offer);
    EXPECT_EQ(out.status, kInstallStatusFailed);
    EXPECT_EQ(out.answers.fileAnswer, 0);
    // Checked while tmpfs is still mounted, since unmounting would discard any leftovers unseen.
    EXPECT_TRUE(WorkRootEmpty());
    EXPECT_EQ(umount(kInstallWorkRoot), 0);
}

} // namespace
