// What other workstations may put into the spool folder with hand-overs (push 24), with
// the real pellorad: no more than their requests announced, never past the free space
// of the folder with the hand-overs under way counted, nothing of a stalled transfer,
// and no more than 64 waiting jobs, also across a restart.
#include "tests/support/printroad/HandOverPeer.h"
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/PropertyList.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <system_error>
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

// The same from a host whose last connections may still be closing: a dropped
// connection is tried again, as a peer does.
std::optional<int> HandOverAgainAndAgain(const std::string& source, const std::string& ticket, uint32_t size)
{
    std::optional<int> result;
    WaitUntil([&] { return (result = HandOver(source, ticket, size)).has_value(); }, 20s);
    return result;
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

// A spool folder of 280 MiB keeps 256 MiB free: of eight hand-overs of 5 MiB under way
// at once, four fit (and each stays within the quarter one address may promise).
TEST_F(HandOverLimits, HandOversUnderWayTogetherCannotFillTheSpoolFolder)
{
    ASSERT_EQ(mount("tmpfs", kSpoolFolder.c_str(), "tmpfs", 0, "size=280m,mode=0755"), 0) << std::strerror(errno);
    startServer();
    startDaemon();
    constexpr uint32_t kSize = 5u << 20;
    std::vector<std::unique_ptr<HandOverPeer>> peers;
    std::vector<std::size_t> accepted;
    for (int i = 0; i < 8; ++i) {
        // Each from a host of its own: a host has only a few connections at a time.
        peers.push_back(std::make_unique<HandOverPeer>("127.0.0." + std::to_string(2 + i), kListenerPort,
                                                       "ticket-big-" + std::to_string(i), kSize));
        ASSERT_TRUE(peers.back()->accepted()) << i;
        if (*peers.back()->accepted() == 1)
            accepted.push_back(peers.size() - 1);
    }
    EXPECT_EQ(accepted.size(), 4u);
    for (std::size_t i : accepted) {
        ASSERT_TRUE(peers[i]->sendFile(kSize, kSize));
        EXPECT_EQ(peers[i]->transferAnswer(), std::optional<int>(trans::kTransferReceived));
        EXPECT_EQ(peers[i]->result(), std::optional<int>(1));
    }
    peers.clear();
    settlePushes();
    EXPECT_EQ(daemon->countInLog("promised to other hand-overs"), 4u);
    EXPECT_EQ(SpoolEntries().size(), 4u);
    struct statvfs fs {};
    ASSERT_EQ(statvfs(kSpoolFolder.c_str(), &fs), 0);
    EXPECT_GE(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize, 256ull << 20);
}

// One address fills a quarter of the 64 waiting places and no more, also after a
// restart; others still come. Each received job and refusal names its address, and
// the release of a received job names who supplied it.
TEST_F(HandOverLimits, OneAddressCannotTakeEveryWaitingPlace)
{
    startServer();
    startDaemon();
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(HandOverAgainAndAgain("127.0.0.2", "ticket-a" + std::to_string(i), 1000), std::optional<int>(1)) << i;
    EXPECT_EQ(HandOverAgainAndAgain("127.0.0.2", "ticket-a16", 1000), std::optional<int>(0));
    EXPECT_EQ(HandOverAgainAndAgain("127.0.0.3", "ticket-b0", 1000), std::optional<int>(1));
    settlePushes();
    EXPECT_EQ(daemon->countInLog("Received the job handed over by 127.0.0.2 "), 16u);
    EXPECT_EQ(daemon->countInLog("Received the job handed over by 127.0.0.3 "), 1u);
    EXPECT_EQ(daemon->countInLog("Refusing the job handed over by 127.0.0.2 for ticket 'ticket-a16': 16 "
                                 "handed-over jobs of 127.0.0.2 are already waiting."),
              1u);

    ASSERT_TRUE(daemon->stop());
    startDaemon();
    EXPECT_EQ(HandOverAgainAndAgain("127.0.0.2", "ticket-a16", 1000), std::optional<int>(0));
    EXPECT_EQ(HandOverAgainAndAgain("127.0.0.4", "ticket-c0", 1000), std::optional<int>(1));
    settlePushes();
    const std::string released = Value("ticket-a3");
    EXPECT_EQ(release("ticket-a3").answer, 7);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_EQ(daemon->countInLog("(" + released + "), handed over by 127.0.0.2."), 1u);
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

// A kill -9 in the middle of a transfer leaves nothing the restarted daemon takes for
// a job: no file, no key, nothing held; the ticket's hand-over then comes whole.
TEST_F(HandOverLimits, TransferCutShortByAKillLeavesNothingAfterARestart)
{
    startServer();
    startDaemon();
    {
        HandOverPeer peer("127.0.0.2", kListenerPort, "ticket-killed", 100000);
        ASSERT_EQ(peer.accepted(), std::optional<int>(1));
        ASSERT_TRUE(peer.sendFile(100000, 30000));
        const auto partWritten = [] {
            for (const std::string& name : SpoolEntries()) {
                std::error_code error;
                if (std::filesystem::file_size(kSpoolFolder + "/" + name, error) == 30000)
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(WaitUntil(partWritten, 30s)) << "the transfer's first bytes never reached the spool folder";
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->waitForExit(10s));
    }
    daemon.reset();

    startDaemon();
    EXPECT_EQ(daemon->countInLog("Removed 1 partly received hand-over files left when the daemon last ended."), 1u);
    EXPECT_EQ(daemon->countInLog("holding it again"), 0u);
    EXPECT_TRUE(SpoolEntries().empty());
    EXPECT_EQ(Value("ticket-killed"), "");
    EXPECT_EQ(HandOver("127.0.0.3", "ticket-killed", 100000), std::optional<int>(1));
    settlePushes();
    const std::string spoolName = Value("ticket-killed");
    ASSERT_TRUE(IsSpoolName(spoolName));
    EXPECT_EQ(SpoolEntries(), std::vector<std::string>{spoolName});
    EXPECT_EQ(std::filesystem::file_size(kSpoolFolder + "/" + spoolName), 100000u);
}

// A peer that sends a byte now and then never lets the inactivity bound (a minute) end
// its transfer: the least rate does, after the grace (a second here), and its file goes.
TEST_F(HandOverLimits, TrickleBelowTheLeastRateIsDroppedWithItsFile)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HANDOVER_GRACE_SECONDS=1"});
    HandOverPeer peer("127.0.0.2", kListenerPort, "ticket-trickle", 1000000);
    ASSERT_EQ(peer.accepted(), std::optional<int>(1));
    ASSERT_TRUE(peer.sendFile(1000000, 1000));
    const std::string dropped = "Receiving the handed-over job ticket-trickle failed.";
    // A byte each time the daemon has not yet dropped it, for up to half a minute.
    for (uint64_t sent = 1000; sent < 1150 && !daemon->waitForLog(dropped, 200ms); ++sent) {
        if (!peer.sendContent(sent, 1))
            break;
    }
    ASSERT_TRUE(daemon->waitForLog(dropped, 30s));
    EXPECT_TRUE(SpoolEntries().empty());
    EXPECT_EQ(Value("ticket-trickle"), "");
}

// Eight hand-overs from four hosts that send nothing after their file's first bytes:
// four of them may wait for their bytes, the others are dropped at once, so a fifth
// host's hand-over finds a worker; the four that waited still come whole.
TEST_F(HandOverLimits, SlowHandOversLeaveHalfTheWorkersToOthers)
{
    startServer();
    // No slow one is dropped for its rate within the test.
    startDaemon({"PELLORAD_TEST_HANDOVER_GRACE_SECONDS=600"});
    constexpr uint32_t kSize = 100000;
    std::vector<std::unique_ptr<HandOverPeer>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<HandOverPeer>("127.0.0." + std::to_string(2 + i / 2), kListenerPort,
                                                      "ticket-slow-" + std::to_string(i), kSize));
        ASSERT_EQ(slow.back()->accepted(), std::optional<int>(1)) << i;
        ASSERT_TRUE(slow.back()->sendFile(kSize, 10)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return daemon->countInLog("as many slow ones as may are under way") == 4; }, 30s));
    EXPECT_EQ(HandOver("127.0.0.6", "ticket-fifth", kSize), std::optional<int>(1));
    int whole = 0;
    for (const auto& peer : slow) {
        if (peer->sendContent(10, kSize - 10) &&
            peer->transferAnswer() == std::optional<int>(trans::kTransferReceived) &&
            peer->result() == std::optional<int>(1))
            ++whole;
    }
    EXPECT_EQ(whole, 4);
    settlePushes();
    EXPECT_EQ(SpoolEntries().size(), 5u);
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
