// What other workstations may put into the spool folder with hand-overs (push 24), with
// the real pellorad: no more than their requests announced, never past the free space
// of the folder with the hand-overs under way counted, nothing of a stalled transfer,
// and no more than 64 waiting jobs, also across a restart.
#include "tests/support/printroad/HandOverPeer.h"
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/PropertyList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <vector>

namespace e2e {
namespace {

using HandOverLimits = PrintRoadTest;

// A whole hand-over of `size` bytes from `source`; the hand-over's result (1 stored).
std::optional<int> HandOver(const std::string& source, const std::string& ticket, uint32_t size)
{
    HandOverPeer peer(source, kListenerPort, ticket, size);
    if (peer.accepted() != std::optional<int>(1))
        return peer.accepted();
    if (!peer.sendFile(size, size) || peer.transferAnswer() != std::optional<int>(trans::kTransferReceived))
        return std::nullopt;
    return peer.result();
}

TEST_F(HandOverLimits, FileOfAnotherSizeThanTheRequestIsRefusedAndNothingStored)
{
    startServer();
    startDaemon();
    const struct {
        uint32_t requested;
        uint32_t announced;
    } cases[] = {{10, 1u << 20}, {5000, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        HandOverPeer peer("127.0.0.2", kListenerPort, "ticket-sized", c.requested);
        ASSERT_EQ(peer.accepted(), std::optional<int>(1));
        // Declined before its content: the connection stays in step and ends failed.
        EXPECT_FALSE(peer.sendFile(c.announced, c.announced));
        EXPECT_EQ(peer.result(), std::optional<int>(0));
        settlePushes();
        EXPECT_TRUE(SpoolEntries().empty());
        EXPECT_EQ(Value("ticket-sized"), "");
    }
    EXPECT_EQ(daemon->countInLog("Receiving the handed-over job ticket-sized failed."), std::size(cases));
    // The ticket is free again: the file its request announced comes.
    EXPECT_EQ(HandOver("127.0.0.2", "ticket-sized", 5000), std::optional<int>(1));
    settlePushes();
    EXPECT_TRUE(IsSpoolName(Value("ticket-sized")));
}

// A spool folder of 280 MiB keeps 256 MiB free: of six hand-overs of 10 MiB under way at
// once, two fit.
TEST_F(HandOverLimits, HandOversUnderWayTogetherCannotFillTheSpoolFolder)
{
    ASSERT_EQ(mount("tmpfs", kSpoolFolder.c_str(), "tmpfs", 0, "size=280m,mode=0755"), 0) << std::strerror(errno);
    startServer();
    startDaemon();
    constexpr uint32_t kSize = 10u << 20;
    std::vector<std::unique_ptr<HandOverPeer>> peers;
    std::vector<std::size_t> accepted;
    for (int i = 0; i < 6; ++i) {
        // Each from a host of its own: a host has only a few connections at a time.
        peers.push_back(std::make_unique<HandOverPeer>("127.0.0." + std::to_string(2 + i), kListenerPort,
                                                       "ticket-big-" + std::to_string(i), kSize));
        ASSERT_TRUE(peers.back()->accepted()) << i;
        if (*peers.back()->accepted() == 1)
            accepted.push_back(peers.size() - 1);
    }
    EXPECT_EQ(accepted.size(), 2u);
    for (std::size_t i : accepted) {
        ASSERT_TRUE(peers[i]->sendFile(kSize, kSize));
        EXPECT_EQ(peers[i]->transferAnswer(), std::optional<int>(trans::kTransferReceived));
        EXPECT_EQ(peers[i]->result(), std::optional<int>(1));
    }
    peers.clear();
    settlePushes();
    EXPECT_EQ(daemon->countInLog("promised to other hand-overs"), 4u);
    EXPECT_EQ(SpoolEntries().size(), 2u);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(kSpoolFolder.c_str(), &fs), 0);
    EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 256ull << 20);
}

TEST_F(HandOverLimits, StalledTransferIsDroppedWithItsPartialFile)
{
    startServer();
    startDaemon({"PELLORAD_TEST_PUSH_INACTIVITY_SECONDS=1"});
    HandOverPeer peer("127.0.0.2", kListenerPort, "ticket-stalled", 100000);
    ASSERT_EQ(peer.accepted(), std::optional<int>(1));
    ASSERT_TRUE(peer.sendFile(100000, 30000));  // and nothing more
    ASSERT_TRUE(daemon->waitForLog("Receiving the handed-over job ticket-stalled failed.", 30s));
    EXPECT_TRUE(SpoolEntries().empty());
    EXPECT_EQ(Value("ticket-stalled"), "");
    // Its place and its bytes are free again.
    EXPECT_EQ(HandOver("127.0.0.3", "ticket-stalled", 100000), std::optional<int>(1));
    settlePushes();
    const std::string spoolName = Value("ticket-stalled");
    ASSERT_TRUE(IsSpoolName(spoolName));
    EXPECT_EQ(std::filesystem::file_size(kSpoolFolder + "/" + spoolName), 100000u);
}

std::string Host(int i)
{
    return "127.0.0." + std::to_string(2 + i % 8);
}

void SetFileTime(const std::string& path, time_t seconds)
{
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path << ": " << std::strerror(errno);
}

// Jobs received before a restart still count against the 64 that may wait, and expire
// from their file's time (expiry one hour: two files are made two hours old).
TEST_F(HandOverLimits, WaitingJobsCountAndExpireAcrossARestart)
{
    ASSERT_TRUE(UpdatePropertyListFile(kServerConfigurationPath, 0644, [](PlistPtr& root) {
        plist_dict_set_item(root.get(), "handOverExpirySeconds", plist_new_uint(3600));
        return true;
    }));
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=1"});
    // From eight hosts in turn: each host has only a few connections at a time, and the
    // daemon may still be recording one job when the same host's next one comes.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(HandOver(Host(i), "ticket-" + std::to_string(i), 1000), std::optional<int>(1)) << i;
    EXPECT_EQ(HandOver("127.0.0.2", "ticket-64", 1000), std::optional<int>(0));
    settlePushes();
    ASSERT_TRUE(daemon->stop());
    EXPECT_TRUE(daemon->sanitizerClean());

    const std::string old[] = {Value("ticket-0"), Value("ticket-1")};
    for (const std::string& name : old)
        SetFileTime(kSpoolFolder + "/" + name, time(nullptr) - 2 * 3600);
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=1"});
    ASSERT_TRUE(daemon->waitForLog("(ticket ticket-1) removed: no release within 3600 seconds", 30s));
    ASSERT_TRUE(daemon->waitForLog("(ticket ticket-0) removed: no release within 3600 seconds", 30s));
    for (const std::string& name : old)
        EXPECT_FALSE(SpoolFileExists(name));
    EXPECT_EQ(SpoolEntries().size(), 62u);
    // 62 wait: two more come, the next is refused.
    EXPECT_EQ(HandOver(Host(0), "ticket-64", 1000), std::optional<int>(1));
    EXPECT_EQ(HandOver(Host(1), "ticket-65", 1000), std::optional<int>(1));
    EXPECT_EQ(HandOver(Host(2), "ticket-66", 1000), std::optional<int>(0));
    settlePushes();
    EXPECT_EQ(daemon->countInLog("64 handed-over jobs are already waiting"), 1u);

    // They wait for the server as they did before the restart (held with the hold of
    // this workstation's jobs, they would print offline after a second): the release
    // prints one, and no offline print is logged.
    EXPECT_EQ(release("ticket-2").answer, 7);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_EQ(printer->received()[0].size(), 1000u);
    EXPECT_TRUE(PrintLogRows().empty());
}

} // namespace
} // namespace e2e
