// Held jobs after a crash whose store disagrees with the spool folder: the spool file
// decides. A file the store does not know is held again, never removed; a job whose
// ticket key was lost prints on its release; keys of files that are gone are dropped
// and their release answers "not found". Hold timers run on a virtual clock.
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/SystemInfo.h"
#include "Platform/Clock.h"
#include "Platform/GlobalQueue.h"
#include "Platform/UniqueFd.h"
#include "tests/daemon/HeldJobsFixture.h"
#include "tests/daemon/ServerArrivals.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/testutil/LockedFiles.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/StderrCapture.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using heldjobstest::PrintLogRows;
using heldjobstest::RandomBytes;
using heldjobstest::SettlePrintLog;

constexpr const char* kQueue = "queue-1";
constexpr auto kHold = 30s;

// What the server read as "printing commenced" for a job that is not here.
constexpr int kCommencedNotFound = 3;

class HeldJobRecovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLog("held_job_recovery_test", LOG_DEBUG); }

    void SetUp() override
    {
        server_.start();
        heldjobstest::ConfigureServer(server_.port());
        HeldJobSettings settings;
        settings.clock = &clock_;
        settings.runOfflinePrint = [](std::function<void()> print) { print(); };
        settings.printQueue = &prints_;
        settings.printTimings.connectTimeout = 10s;
        settings.printTimings.stallTimeout = 30s;
        ASSERT_EQ(PendingPrintoutsInitialise(settings), 0);
    }

    void TearDown() override
    {
        EXPECT_TRUE(prints_.waitIdle(60s));
        PendingPrintoutTerminate();
        SettlePrintLog();
    }

    // The print data spool done keeps for a job on the test printer.
    ThirdRedundancyPrintContext Job(const std::string& name, const std::string& ticket) const
    {
        ThirdRedundancyPrintContext job;
        job.spoolFileName = name;
        job.printerAddress = "127.0.0.1";
        job.printerPort = printer_.portText();
        job.userName = L"alice";
        job.documentName = L"Report.pdf";
        job.printerId = kQueue;
        job.ticketId = ticket;
        job.size = 5000;
        return job;
    }

    void Release(const std::string& ticket)
    {
        ServerPrintCommence(heldjobstest::PrintOrder(ticket, kQueue, printer_.portText()));
        EXPECT_TRUE(prints_.waitIdle(60s));
    }

    std::vector<int> Commenced()
    {
        std::vector<int> results;
        for (const auto& c : facadetest::ValuesOf<tqpserver::PrintingCommencedArrival>(
                 facadetest::SettledArrivals(server_), tqpserver::kCmdPrintingCommenced))
            results.push_back(c.result);
        return results;
    }

    static std::optional<std::string> Key(const std::string& key) { return PelloraFindValueForKey(key.c_str()); }

    platform::VirtualClock clock_;
    tqpserver::TestServer server_;
    testsupport::RawReceiver printer_;
    platform::GlobalQueue prints_;
};

// Which of a held job's records survived the crash.
struct Survivors {
    const char* name;
    bool spoolKey;
    bool ticketKey;
    bool printData;
    bool ticketInPrintData;
};

class HeldJobRecoveryOfPartialRecords : public HeldJobRecovery, public ::testing::WithParamInterface<Survivors> {};

// However little of the job the store kept, its file is held again and prints once:
// on the server's order when a ticket is still known, else offline after its hold.
TEST_P(HeldJobRecoveryOfPartialRecords, TheFileIsHeldAgainAndPrintsOnce)
{
    const Survivors kept = GetParam();
    const std::string bytes = RandomBytes(5000, 7);
    const std::string name = heldjobstest::WriteSpoolFile(bytes);
    const std::string ticket = "ticket-" + name.substr(8, 8);
    if (kept.spoolKey)
        PelloraWriteKeyValue(name.c_str(), ticket.c_str());
    if (kept.ticketKey)
        PelloraWriteKeyValue(ticket.c_str(), name.c_str());
    if (kept.printData)
        SaveHeldJobRecord(Job(name, kept.ticketInPrintData ? ticket : ""));

    EXPECT_EQ(RecoverHeldJobs(static_cast<double>(kHold.count())), 1u);
    EXPECT_TRUE(std::filesystem::exists(SpoolFilePath(name)));
    EXPECT_EQ(PendingPrintoutCount(), 1u);
    const bool ticketKnown = kept.spoolKey || kept.ticketKey || kept.ticketInPrintData;
    EXPECT_EQ(Key(name), ticketKnown ? ticket : "");
    if (ticketKnown) {
        EXPECT_EQ(Key(ticket), name);
        Release(ticket);
        EXPECT_EQ(Commenced(), std::vector<int>{0});
    } else {
        // Nothing tells a ticket: the job prints offline after its hold, and is logged.
        clock_.advance(kHold - 1s);
        EXPECT_EQ(printer_.acceptedCount(), 0u);
        clock_.advance(1s);
        SettlePrintLog();
        ASSERT_EQ(PrintLogRows().size(), 1u);
        EXPECT_EQ(PrintLogRows()[0].jobType, 0);
    }
    ASSERT_TRUE(printer_.waitForClosed(1, 30s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name)));
    EXPECT_EQ(Key(name), std::nullopt);
    EXPECT_EQ(Key(ticket), std::nullopt);
    clock_.advance(10min);
    EXPECT_EQ(printer_.acceptedCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Crashes, HeldJobRecoveryOfPartialRecords,
                         ::testing::Values(Survivors{"TicketKeyLost", true, false, true, true},
                                           Survivors{"SpoolKeyLost", false, true, false, false},
                                           Survivors{"BothKeysLostPrintDataKept", false, false, true, true},
                                           Survivors{"OnlyPrintDataWithoutATicket", false, false, true, false}),
                         [](const ::testing::TestParamInfo<Survivors>& info) { return info.param.name; });

TEST_F(HeldJobRecovery, KeysOfMissingFilesAreDroppedAndTheirReleaseIsNotFound)
{
    // A job whose backend gave up after spool done, and one still being written.
    const std::string gone = "Pellora-" + UUIDCreate();
    const std::string writing = "Pellora-" + UUIDCreate();
    PelloraUpdateKeyValues({{gone, "ticket-gone"}, {"ticket-gone", gone}, {writing, "ticket-writing"}});
    const platform::UniqueFd backend = testutil::WriteFileStillBeingWritten(SpoolFilePath("." + writing), "half a jo");
    ASSERT_TRUE(backend);

    testutil::StderrCapture capture;
    EXPECT_EQ(RecoverHeldJobs(static_cast<double>(kHold.count())), 0u);
    EXPECT_NE(capture.finish().find("Dropping the keys of " + gone + " (ticket 'ticket-gone'): its spool file is gone."),
              std::string::npos);
    EXPECT_EQ(Key(gone), std::nullopt);
    EXPECT_EQ(Key("ticket-gone"), std::nullopt);
    EXPECT_EQ(Key(writing), "ticket-writing");
    EXPECT_TRUE(std::filesystem::exists(SpoolFilePath("." + writing)));

    Release("ticket-gone");
    EXPECT_EQ(Commenced(), std::vector<int>{kCommencedNotFound});
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

// Files of hand-overs a crash cut short (plain and flagged) go before anything is held
// again, with one line; a file the backend is still writing stays with its key.
TEST_F(HeldJobRecovery, HandOverFilesACrashCutShortGoAtStart)
{
    const std::string plain = "Pellora-" + UUIDCreate();
    const std::string flagged = "Pellora-" + UUIDCreate();
    const std::string writing = "Pellora-" + UUIDCreate();
    const std::string cutShort[] = {HandOverReceivingName(plain), HandOverReceivingName(flagged) + kCabinetSuffix};
    for (const std::string& name : cutShort)
        testutil::WriteFile(SpoolFilePath(name), RandomBytes(3000, 5));
    const platform::UniqueFd backend =
        testutil::WriteFileStillBeingWritten(SpoolFilePath(SpoolFileInProgressName(writing)), "half a jo");
    ASSERT_TRUE(backend);
    PelloraWriteKeyValue(writing.c_str(), "ticket-writing");

    testutil::StderrCapture capture;
    EXPECT_EQ(RecoverHeldJobs(static_cast<double>(kHold.count())), 0u);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Removed 2 partly received hand-over files left when the daemon last ended."),
              std::string::npos);
    EXPECT_EQ(log.find("holding it again"), std::string::npos);
    for (const std::string& name : cutShort)
        EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name))) << name;
    EXPECT_EQ(PendingPrintoutCount(), 0u);
    for (const std::string& name : {plain, flagged}) {
        EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name))) << name;
        EXPECT_EQ(Key(name), std::nullopt);
    }
    EXPECT_TRUE(std::filesystem::exists(SpoolFilePath(SpoolFileInProgressName(writing))));
    EXPECT_EQ(Key(writing), "ticket-writing");
    clock_.advance(10min);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

// A file its backend left half written (killed during its copy: nothing holds it any
// more) goes at start with its keys, and its release finds nothing.
TEST_F(HeldJobRecovery, AFileItsBackendLeftHalfWrittenGoesAtStartWithItsKeys)
{
    const std::string left = "Pellora-" + UUIDCreate();
    PelloraUpdateKeyValues({{left, "ticket-left"}, {"ticket-left", left}});
    testutil::WriteFile(SpoolFilePath(SpoolFileInProgressName(left)), "half a jo");

    testutil::StderrCapture capture;
    EXPECT_EQ(RecoverHeldJobs(static_cast<double>(kHold.count())), 0u);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Removed ." + left + ": the backend writing it ended before the job was whole."),
              std::string::npos);
    EXPECT_NE(log.find("Dropping the keys of " + left + " (ticket 'ticket-left'): its spool file is gone."),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(SpoolFileInProgressName(left))));
    EXPECT_EQ(Key(left), std::nullopt);
    EXPECT_EQ(Key("ticket-left"), std::nullopt);
    Release("ticket-left");
    EXPECT_EQ(Commenced(), std::vector<int>{kCommencedNotFound});
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

// At run time too: a release whose ticket key is missing prints the held job of that
// ticket; "already printed" is for a job the store finished.
TEST_F(HeldJobRecovery, AReleaseWhoseTicketKeyIsMissingPrintsTheHeldFile)
{
    const std::string bytes = RandomBytes(3000, 9);
    const std::string name = heldjobstest::WriteSpoolFile(bytes);
    PelloraWriteKeyValue(name.c_str(), "ticket-1");
    AddThirdRedundancy(Job(name, "ticket-1"), static_cast<double>(kHold.count()));
    Release("ticket-1");
    ASSERT_TRUE(printer_.waitForClosed(1, 30s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    Release("ticket-1");
    EXPECT_EQ(Commenced(), (std::vector<int>{0, 8}));
    EXPECT_EQ(printer_.acceptedCount(), 1u);
}

// A job the server ordered before it was held has no print data yet; the order keeps
// its ticket with the job, so a crash right at the printed mark, with the store's keys
// lost, still reports the job to the server.
TEST_F(HeldJobRecovery, AnOrderedJobIsReportedAfterACrashAtItsMarkThoughItsKeysWereLost)
{
    const std::string name = heldjobstest::WriteSpoolFile(RandomBytes(3000, 11));
    PelloraUpdateKeyValues({{name, "ticket-7"}, {"ticket-7", name}});
    // The order's printer is not there: the job stays, its ticket kept with it.
    ServerPrintCommence(heldjobstest::PrintOrder("ticket-7", kQueue, "1"));
    EXPECT_TRUE(prints_.waitIdle(60s));
    const std::optional<ThirdRedundancyPrintContext> kept = LoadHeldJobRecord(name);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ticketId, "ticket-7");
    EXPECT_TRUE(kept->documentName == L"Report.pdf");

    // The next print crashed at its mark; the journal's tail took both keys.
    const std::string mark = SpoolFilePath(PrintedMarkName(name, PrintedBy::Order));
    ASSERT_EQ(rename(SpoolFilePath(name).c_str(), mark.c_str()), 0);
    PelloraUpdateKeyValues({{name, std::nullopt}, {"ticket-7", std::nullopt}});
    EXPECT_EQ(RecoverHeldJobs(static_cast<double>(kHold.count())), 0u);
    ASSERT_TRUE(server_.waitForArrival(tqpserver::kCmdPrintingFinished, 0, 30s));
    const auto finished = facadetest::ValuesOf<tqpserver::PrintingFinishedArrival>(
        facadetest::SettledArrivals(server_), tqpserver::kCmdPrintingFinished);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].ticketId, "ticket-7");
    EXPECT_TRUE(testutil::WaitUntil([&] { return !std::filesystem::exists(mark); }, 30s));
}

} // namespace
