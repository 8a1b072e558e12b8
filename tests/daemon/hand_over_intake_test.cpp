// The checks on jobs other workstations hand over, and the removal of those no release
// reaches, in this process (the sandbox gives the store and the spool folder).
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"

#include "Common/Configuration.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "tests/support/testutil/BlockedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A received job as the listener leaves it: its file and both keys.
std::string ReceiveJob(const std::string& ticket, platform::Clock::TimePoint at, const std::string& peer = {})
{
    const std::string spoolName = std::string(kSpoolFileNamePrefix) + ticket;
    std::ofstream(SpoolFilePath(spoolName)) << "job of " << ticket;
    PelloraWriteKeyValue(spoolName.c_str(), ticket.c_str());
    PelloraWriteKeyValue(ticket.c_str(), spoolName.c_str());
    NoteReceivedHandOver(ticket, spoolName, at, peer);
    return spoolName;
}

class HandOverIntakeTest : public ::testing::Test {
protected:
    void SetUp() override { mkdir(kPelloraSpoolFolder, 0755); }
    // Every received job of a test goes, so the next test starts with none waiting.
    void TearDown() override { ExpireReceivedHandOvers(platform::Clock::TimePoint::max(), 0s); }
};

TEST_F(HandOverIntakeTest, TicketsThatCouldTakeOverAKeyAreRefused)
{
    PelloraWriteKeyValue("known-ticket", "Pellora-AAAA");
    PelloraWriteKeyValue("6F9619FF-8B86-D011-B42D-00C04FC964FF", "Some Model");  // a queue's model
    const struct {
        std::string ticket;
        const char* why;
    } refused[] = {
        {"", "the ticket is empty"},
        {"a b", "the ticket is not plain text"},
        {"two\nlines", "the ticket is not plain text"},
        {"\xC3\xA9t\xC3\xA9", "the ticket is not plain text"},
        {std::string(256, 't'), "the ticket is not plain text"},
        {"Ip_6F9619FF-8B86-D011-B42D-00C04FC964FF", "the ticket has the form of another key"},
        {"Port_q", "the ticket has the form of another key"},
        {"Config_q", "the ticket has the form of another key"},
        {"Driver_q", "the ticket has the form of another key"},
        {"Name_q", "the ticket has the form of another key"},
        {"lprQueueName_q", "the ticket has the form of another key"},
        {"LocalTicket_q", "the ticket has the form of another key"},
        {"FinishedTicket_q", "the ticket has the form of another key"},
        {"Pellora-0E5B7C2A-1111-4A4A-9C9C-0123456789AB", "the ticket has the form of another key"},
        {".hidden", "the ticket has the form of another key"},
        {"known-ticket", "the ticket is already known"},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "the ticket is already known"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.ticket);
        EXPECT_EQ(HandOverRefusal(c.ticket, 1000), c.why);
    }
    // Refusals take no place: a plain new ticket still comes.
    EXPECT_EQ(HandOverRefusal("ticket-1", 1000), "");
    // ... once: while it is being received, the same ticket is known.
    EXPECT_EQ(HandOverRefusal("ticket-1", 1000), "the ticket is already known");
    EndHandOverTransfer("ticket-1");
    EXPECT_EQ(HandOverRefusal("Ip", 1000), "");  // a word alone is no key of a family
    EndHandOverTransfer("Ip");
}

// A print order for a ticket waits while a hand-over of it is being received.
TEST_F(HandOverIntakeTest, AWaitForATransferEndsWithIt)
{
    ASSERT_EQ(HandOverRefusal("ticket-ended", 1000), "");
    EndHandOverTransfer("ticket-ended");
    // None under way: at once, however long the bound.
    for (const char* ticket : {"ticket-never-sent", "ticket-ended"}) {
        SCOPED_TRACE(ticket);
        EXPECT_TRUE(AwaitHandOverTransfer(ticket, 1h));
    }

    ASSERT_EQ(HandOverRefusal("ticket-w", 1000), "");
    // Still under way at its bound.
    EXPECT_FALSE(AwaitHandOverTransfer("ticket-w", 10ms));

    std::atomic<pid_t> waiterThread{0};
    auto waiter = std::async(std::launch::async, [&] {
        waiterThread = testutil::CurrentThreadId();
        return AwaitHandOverTransfer("ticket-w", 1h);
    });
    while (waiterThread == 0)
        std::this_thread::yield();
    ASSERT_TRUE(testutil::WaitUntilBlockedIn(waiterThread, {SYS_futex}));
    EndHandOverTransfer("ticket-w");
    // Its end wakes the waiter long before the hour of its bound.
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(HandOverIntakeTest, SizeThatWouldFillTheSpoolFolderIsRefused)
{
    HandOverIntakeLimits limits;
    EXPECT_NE(HandOverRefusal("ticket-big", 1ull << 50, limits).find("would leave less than"), std::string::npos);
    // Whatever the folder holds, a limit above it refuses even one byte.
    limits.minFreeBytes = 1ull << 60;
    EXPECT_NE(HandOverRefusal("ticket-one", 1, limits).find("would leave less than"), std::string::npos);
    limits.minFreeBytes = 0;
    limits.minFreeShare = 1.0;
    EXPECT_NE(HandOverRefusal("ticket-one", 1, limits).find("would leave less than"), std::string::npos);
}

TEST_F(HandOverIntakeTest, HandOversUnderWayReserveTheBytesTheyHaveStillToWrite)
{
    constexpr std::uint64_t kSize = 40960;  // whole pages of the spool folder's tmpfs
    struct statvfs fs {};
    ASSERT_EQ(statvfs(kPelloraSpoolFolder, &fs), 0);
    HandOverIntakeLimits limits;
    limits.minFreeShare = 0;
    // Room for two and a half.
    limits.minFreeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize - kSize * 5 / 2;
    const std::string fileA = std::string(kSpoolFileNamePrefix) + "a";
    EXPECT_EQ(HandOverRefusal("ticket-a", kSize, limits, fileA), "");
    EXPECT_EQ(HandOverRefusal("ticket-b", kSize, limits), "");
    EXPECT_NE(HandOverRefusal("ticket-c", kSize, limits).find("promised to other hand-overs"), std::string::npos);
    // What a transfer has written counts once: in the free space, no longer in its promise.
    std::ofstream(SpoolFilePath(fileA)) << std::string(kSize, 'a');
    EXPECT_NE(HandOverRefusal("ticket-c", kSize, limits).find("promised to other hand-overs"), std::string::npos);
    // An ended transfer promises nothing.
    EndHandOverTransfer("ticket-b");
    EXPECT_EQ(HandOverRefusal("ticket-c", kSize, limits), "");
    for (const char* ticket : {"ticket-a", "ticket-c"})
        EndHandOverTransfer(ticket);
    unlink(SpoolFilePath(fileA).c_str());
}

// A transfer's file is received under a hidden name (".cab" added when flagged) and then
// renamed: its bytes count once under each name, or the space would be promised twice.
TEST_F(HandOverIntakeTest, BytesWrittenUnderEachNameOfATransferCountOnce)
{
    constexpr std::uint64_t kSize = 40960;  // whole pages of the spool folder's tmpfs
    const std::string spoolFileName = std::string(kSpoolFileNamePrefix) + "a";
    const std::string receiving = HandOverReceivingName(spoolFileName);
    for (const std::string& name : {receiving, receiving + kCabinetSuffix, spoolFileName}) {
        SCOPED_TRACE(name);
        struct statvfs fs {};
        ASSERT_EQ(statvfs(kPelloraSpoolFolder, &fs), 0);
        HandOverIntakeLimits limits;
        limits.minFreeShare = 0;
        // Room for one and a half.
        limits.minFreeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize - kSize * 3 / 2;
        ASSERT_EQ(HandOverRefusal("ticket-a", kSize, limits, spoolFileName), "");
        std::ofstream(SpoolFilePath(name)) << std::string(kSize, 'a');
        // Whole: its bytes are in the free space, no longer in its promise, so half a
        // job's room is left.
        EXPECT_EQ(HandOverRefusal("ticket-b", kSize / 4, limits), "");
        for (const char* ticket : {"ticket-a", "ticket-b"})
            EndHandOverTransfer(ticket);
        unlink(SpoolFilePath(name).c_str());
    }
}

TEST_F(HandOverIntakeTest, The65thWaitingJobIsRefused)
{
    const auto now = platform::Clock::steady().now();
    for (int i = 0; i < 64; ++i) {
        const std::string ticket = "ticket-" + std::to_string(i);
        ASSERT_EQ(HandOverRefusal(ticket, 1000), "") << i;
        ReceiveJob(ticket, now);
        EndHandOverTransfer(ticket);
    }
    EXPECT_EQ(WaitingHandOverCount(), 64u);
    EXPECT_EQ(HandOverRefusal("ticket-64", 1000), "64 handed-over jobs are already waiting");
    // A job that leaves (printed and removed) makes room.
    unlink(SpoolFilePath(std::string(kSpoolFileNamePrefix) + "ticket-3").c_str());
    EXPECT_EQ(HandOverRefusal("ticket-64", 1000), "");
    EndHandOverTransfer("ticket-64");
}

// One address fills at most a quarter of the waiting places: others still come, and
// its own come again once its jobs leave.
TEST_F(HandOverIntakeTest, OneAddressHoldsAQuarterOfTheWaitingPlaces)
{
    const auto now = platform::Clock::steady().now();
    for (int i = 0; i < 16; ++i) {
        const std::string ticket = "ticket-a" + std::to_string(i);
        ASSERT_EQ(HandOverRefusal(ticket, 1000, {}, {}, "192.0.2.1"), "") << i;
        // The last one is still under way: it counts too.
        if (i < 15) {
            ReceiveJob(ticket, now, "192.0.2.1");
            EndHandOverTransfer(ticket);
        }
    }
    EXPECT_EQ(HandOverRefusal("ticket-a16", 1000, {}, {}, "192.0.2.1"),
              "16 handed-over jobs of 192.0.2.1 are already waiting");
    EXPECT_EQ(HandOverRefusal("ticket-b0", 1000, {}, {}, "192.0.2.2"), "");
    EndHandOverTransfer("ticket-b0");
    EndHandOverTransfer("ticket-a15");
    EXPECT_EQ(HandOverRefusal("ticket-a16", 1000, {}, {}, "192.0.2.1"), "");
    EndHandOverTransfer("ticket-a16");
    EXPECT_EQ(HandOverSupplier(std::string(kSpoolFileNamePrefix) + "ticket-a3"), "192.0.2.1");
    EXPECT_EQ(HandOverSupplier(std::string(kSpoolFileNamePrefix) + "ticket-b0"), std::nullopt);
}

// One address may have under way at most a quarter of what all hand-overs may promise.
TEST_F(HandOverIntakeTest, OneAddressPromisesAQuarterOfTheFreeSpace)
{
    constexpr std::uint64_t kRoom = 4096 * 400;
    struct statvfs fs {};
    ASSERT_EQ(statvfs(kPelloraSpoolFolder, &fs), 0);
    HandOverIntakeLimits limits;
    limits.minFreeShare = 0;
    limits.minFreeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize - kRoom;
    const struct {
        const char* ticket;
        std::uint64_t size;
        const char* peer;
        bool comes;
    } cases[] = {
        {"ticket-q1", kRoom / 4 + 1, "192.0.2.1", false},
        {"ticket-q2", kRoom / 4 - 100, "192.0.2.1", true},
        {"ticket-q3", 101, "192.0.2.1", false},
        {"ticket-q4", 100, "192.0.2.1", true},
        {"ticket-q5", kRoom / 4, "192.0.2.2", true},
        {"ticket-q6", kRoom / 4, "", true},  // no address known: the whole room counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        const std::string refusal = HandOverRefusal(c.ticket, c.size, limits, {}, c.peer);
        EXPECT_EQ(refusal.empty(), c.comes) << refusal;
        if (!c.comes) {
            EXPECT_NE(refusal.find("one address may have under way"), std::string::npos) << refusal;
        }
    }
    for (const auto& c : cases)
        EndHandOverTransfer(c.ticket);
}

TEST_F(HandOverIntakeTest, JobNoReleaseReachesWithinTheExpiryIsRemoved)
{
    const platform::Clock::TimePoint t0{std::chrono::hours(1000)};
    const std::string early = ReceiveJob("ticket-early", t0);
    const std::string late = ReceiveJob("ticket-late", t0 + 1h);
    const std::chrono::seconds expiry = std::chrono::hours(24);

    EXPECT_EQ(ExpireReceivedHandOvers(t0 + expiry, expiry), 0u);  // exactly 24 hours: still waits
    EXPECT_EQ(ExpireReceivedHandOvers(t0 + expiry + 1s, expiry), 1u);
    EXPECT_NE(access(SpoolFilePath(early).c_str(), F_OK), 0);
    // Its keys go, not left empty.
    EXPECT_FALSE(PelloraFindValueForKey("ticket-early"));
    EXPECT_FALSE(PelloraFindValueForKey(early.c_str()));
    // The other waits on.
    EXPECT_EQ(access(SpoolFilePath(late).c_str(), F_OK), 0);
    EXPECT_EQ(PelloraGetValueForKey("ticket-late"), late);
    EXPECT_EQ(WaitingHandOverCount(), 1u);
    EXPECT_EQ(ExpireReceivedHandOvers(t0 + 1h + expiry + 1s, expiry), 1u);
    EXPECT_EQ(WaitingHandOverCount(), 0u);
}

// Tickets of this workstation's own jobs: one the server gave to a print request (before
// and after its spool done), one whose job printed here (until the expiry), while one
// handed on to another workstation or expired unreleased may come back.
TEST_F(HandOverIntakeTest, TicketsOfThisWorkstationsJobsAreRefused)
{
    const auto localJob = [](const std::string& ticket, bool spoolDone) {
        const std::string spool = "Pellora-" + UUIDCreate();
        RememberTicketOfSpoolFile(spool, ticket, false);
        if (spoolDone)
            RememberSpoolFileOfTicket(ticket, spool);
        return spool;
    };
    const std::string given = "ticket-given";
    localJob(given, false);
    const std::string reported = "ticket-reported";
    localJob(reported, true);
    NoteSpoolDoneTaken(reported);
    const std::string printed = "ticket-printed";
    ForgetJobKeys(localJob(printed, true), printed);
    const std::string handedOn = "ticket-handed-on";
    ForgetJobKeys(localJob(handedOn, true), handedOn, {}, TicketAfterJob::Free);
    const std::string expired = "ticket-expired";
    ReceiveJob(expired, platform::Clock::TimePoint{});
    ASSERT_EQ(ExpireReceivedHandOvers(platform::Clock::TimePoint{std::chrono::hours(48)}, 24h), 1u);

    const struct {
        std::string ticket;
        const char* refusal;
    } cases[] = {
        {given, "the server gave the ticket to a print request of this workstation"},
        {reported, "the ticket is already known"},
        {printed, "the ticket's job has finished here"},
        {handedOn, ""},
        {expired, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        EXPECT_EQ(HandOverRefusal(c.ticket, 1000), c.refusal);
        EndHandOverTransfer(c.ticket);
    }
    // Past the expiry the finished ticket is forgotten and may come.
    const std::int64_t later = std::time(nullptr) + HandOverExpirySeconds() + 5;
    EXPECT_GE(DropFinishedTicketsOlderThan(later, std::chrono::seconds(HandOverExpirySeconds())), 1u);
    EXPECT_EQ(HandOverRefusal(printed, 1000), "");
    EndHandOverTransfer(printed);
}

// What a daemon that received a job leaves for the next one: the job's file (written
// `age` seconds ago), its keys and its mark (with the sending address, when known).
std::string LeftFromLastRun(const std::string& ticket, time_t age, const std::string& peer = {})
{
    const std::string spoolName = std::string(kSpoolFileNamePrefix) + ticket;
    std::ofstream(SpoolFilePath(spoolName)) << "job of " << ticket;
    const timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    utimensat(AT_FDCWD, SpoolFilePath(spoolName).c_str(), times, 0);
    PelloraWriteKeyValue(spoolName.c_str(), ticket.c_str());
    PelloraWriteKeyValue(ticket.c_str(), spoolName.c_str());
    mkdir(kReceivedHandOverFolder, 0700);
    std::ofstream(std::string(kReceivedHandOverFolder) + "/" + spoolName) << peer;
    return spoolName;
}

TEST_F(HandOverIntakeTest, JobsReceivedBeforeARestartCountAndExpireFromTheirFilesTime)
{
    const std::string spoolName = LeftFromLastRun("ticket-restart", 100, "192.0.2.9");
    // A job that left while the daemon was down leaves only its mark.
    const std::string gone = LeftFromLastRun("ticket-gone", 100);
    unlink(SpoolFilePath(gone).c_str());
    ASSERT_EQ(WaitingHandOverCount(), 0u);

    const platform::Clock::TimePoint t0{std::chrono::hours(1000)};
    EXPECT_EQ(RecoverReceivedHandOvers(t0), 1u);
    EXPECT_EQ(WaitingHandOverCount(), 1u);
    EXPECT_EQ(HandOverSupplier(spoolName), "192.0.2.9");
    EXPECT_NE(access((std::string(kReceivedHandOverFolder) + "/" + gone).c_str(), F_OK), 0);
    // Received 100 seconds before t0: due 900 seconds after it (a few seconds of slack
    // for the time the test itself takes).
    const std::chrono::seconds expiry(1000);
    EXPECT_EQ(ExpireReceivedHandOvers(t0 + expiry - 110s, expiry), 0u);
    EXPECT_EQ(ExpireReceivedHandOvers(t0 + expiry - 90s, expiry), 1u);
    EXPECT_NE(access(SpoolFilePath(spoolName).c_str(), F_OK), 0);
    // Its mark went with it: another restart finds nothing.
    EXPECT_EQ(RecoverReceivedHandOvers(t0), 0u);
}

TEST_F(HandOverIntakeTest, ExpiryIsASettingWithADefaultOfADay)
{
    const std::string file = "/var/tmp/expiry-test.plist";
    unlink(file.c_str());
    EXPECT_EQ(HandOverExpirySeconds(file), 86400);
    PelloraWriteConfiguration(file, "print.example.test", 5000, 5001, 8089);
    EXPECT_EQ(HandOverExpirySeconds(file), 86400);
}

} // namespace
