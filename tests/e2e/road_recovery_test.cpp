// What the print road keeps and what it lets go: jobs held across a kill -9 of the
// daemon (their spool done reported after it when the kill cut it off), the store's
// per-job keys once jobs are finished, a print-log database that is not one.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/PreferenceDomain.h"
#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <thread>

namespace e2e {
namespace {

using RoadRecovery = PrintRoadTest;

// Backends submitting at once in the test of many jobs.
constexpr std::size_t kBackends = 4;

// "Already printed" (kind 1) as the server reads it.
constexpr char kCommencedAlreadyPrinted = 8;

// Every key of the daemon's store (its file and its journal).
std::set<std::string> StoreKeys()
{
    PreferenceDomain& store = DaemonPreferenceDomain();
    store.Synchronize();
    const std::vector<std::string> keys = store.CopyKeys();
    return {keys.begin(), keys.end()};
}

// How many connections of the printer carried exactly these bytes.
std::size_t CompletePrints(const testsupport::RawReceiver& printer, const std::string& bytes)
{
    std::size_t count = 0;
    for (const std::string& received : printer.received())
        count += received == bytes ? 1 : 0;
    return count;
}

// Waits until each of the jobs has printed exactly once.
bool EachPrintedOnce(const testsupport::RawReceiver& printer, const std::vector<Job>& jobs)
{
    return WaitUntil([&] {
        for (const Job& job : jobs) {
            if (CompletePrints(printer, job.bytes) != 1)
                return false;
        }
        return true;
    }, 60s);
}

// The offline prints' log rows as (ticket, job type): those still in the print log and
// those already uploaded to the server (an upload removes its rows).
std::vector<std::pair<std::string, int>> LoggedRows(const tqpserver::TestServer& server)
{
    std::vector<std::pair<std::string, int>> rows;
    for (const PrintLogRow& row : PrintLogRows())
        rows.emplace_back(row.ticketId, row.jobType);
    for (const auto& upload : ArrivalsOf<tqpserver::PrintLogsArrival>(server, tqpserver::kCmdPrintLogs)) {
        for (const auto& row : *upload.jobs)
            rows.emplace_back(row.ticketId, static_cast<int>(row.jobType));
    }
    return rows;
}

TEST_F(RoadRecovery, KillNineLosesNoHeldJobAndHoldsAStrayFileAgain)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    BackendClient backend;
    std::vector<Job> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(NewJob("held " + std::to_string(i)));
        backend.submit(held.back());
    }
    // A job without a ticket prints offline at once, to a printer that stalls.
    tqpserver::PrintRequestAnswer noTicket;
    noTicket.ticketId = "";
    server->setAnswer(tqpserver::kCmdPrintRequest, noTicket);
    printer->hold();
    const Job offline = NewJob("offline under way", 4 * 1024 * 1024);
    backend.submit(offline);
    ASSERT_TRUE(printer->waitForAccepted(1, 30s));
    WriteFile(kSpoolFolder + "/Pellora-stray-partial", "half a jo");

    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->waitForExit(10s));
    printer->release();
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    daemon.reset();

    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    // A file the store does not know is never removed for that: it is held again.
    EXPECT_TRUE(daemon->waitForLog("The store does not know /var/spool/pellora/Pellora-stray-partial; holding it again"));
    EXPECT_TRUE(SpoolFileExists("Pellora-stray-partial"));
    EXPECT_EQ(Value("Pellora-stray-partial"), "");
    // The interrupted offline print happens again, whole, and is logged once.
    ASSERT_TRUE(WaitUntil([&] { return CompletePrints(*printer, offline.bytes) == 1; }, 60s));
    ASSERT_TRUE(WaitUntil([&] { return LoggedRows(*server).size() == 1; }, 30s));
    EXPECT_EQ(LoggedRows(*server)[0], (std::pair<std::string, int>("", 0)));
    // The held jobs wait for the server again and print by its order.
    for (const Job& job : held) {
        const std::string ticket = ticketOf(job);
        ASSERT_FALSE(ticket.empty());
        EXPECT_EQ(release(ticket).answer, 7);
    }
    ASSERT_TRUE(EachPrintedOnce(*printer, held));
    EXPECT_EQ(LoggedRows(*server).size(), 1u);
}

// The store's journal damaged while the daemon was down: one byte changed in its
// middle (inside a value, so the record still parses), or its last record torn (the
// last job's ticket key lost). No spool file is removed, a damaged journal is kept
// aside, and every held job prints exactly once on its release.
TEST_F(RoadRecovery, HeldJobsSurviveADamagedOrTornJournal)
{
    const std::string journalPath = std::string(kDaemonPreferenceDomainPath) + ".journal";
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn last record" : "byte changed in the middle");
        startServer();
        startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
        BackendClient backend;
        std::vector<Job> held;
        for (int i = 0; i < 20; ++i) {
            held.push_back(NewJob(std::string(torn ? "torn " : "flipped ") + std::to_string(i), 2000));
            backend.submit(held.back());
        }
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->waitForExit(10s));
        daemon.reset();

        std::string journal = ReadFile(journalPath);
        if (torn) {
            journal.resize(journal.size() - 5);
        } else {
            const std::size_t at = journal.find("Pellora-", journal.size() / 2);
            ASSERT_NE(at, std::string::npos);
            journal[at + 10] = journal[at + 10] == 'A' ? 'B' : 'A';
        }
        WriteFile(journalPath, journal);
        const std::size_t printedBefore = printer->acceptedCount();

        startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
        if (!torn) {
            EXPECT_TRUE(daemon->waitForLog("Preference journal " + journalPath + " is damaged"));
            EXPECT_TRUE(daemon->waitForLog("was moved aside as " + journalPath + ".corrupt-"));
        }
        for (const Job& job : held)
            EXPECT_TRUE(SpoolFileExists(job.spoolName)) << job.spoolName;
        for (const Job& job : held) {
            const std::string ticket = ticketOf(job);
            ASSERT_FALSE(ticket.empty());
            EXPECT_EQ(release(ticket).answer, 7);
        }
        ASSERT_TRUE(EachPrintedOnce(*printer, held));
        settlePushes();
        EXPECT_EQ(printer->acceptedCount(), printedBefore + held.size());
        ASSERT_TRUE(daemon->stop());
        daemon.reset();
        server.reset();
    }
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/var/pellora"))
        kept += entry.path().filename().string().rfind("vnd.pellora.pellorad.plist.journal.corrupt-", 0) == 0;
    EXPECT_EQ(kept, 1u);
}

TEST_F(RoadRecovery, FinishedJobsLeaveNoKeysAndARepeatedReleaseIsAlreadyPrinted)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    const std::set<std::string> before = StoreKeys();
#if PELLORA_SANITIZE
    // Under the sanitizers a job costs about 50 ms of a 2-core machine however many
    // backends submit: 1,000 would take most of a minute of CI's budget. The optimised
    // build runs the whole thousand; here a few hundred look for memory faults.
    constexpr int kJobs = 200;
#else
    constexpr int kJobs = 1000;
#endif
    std::vector<Job> jobs;
    for (int i = 0; i < kJobs; ++i)
        jobs.push_back(NewJob("job " + std::to_string(i), 2000));
    // Several backends at once, as CUPS runs them: the daemon serves each on workers.
    std::vector<std::thread> backends;
    for (std::size_t b = 0; b < kBackends; ++b) {
        backends.emplace_back([&jobs, b] {
            BackendClient backend;
            for (std::size_t i = b; i < jobs.size(); i += kBackends)
                ASSERT_NO_FATAL_FAILURE(backend.submit(jobs[i]));
        });
    }
    for (std::thread& backend : backends)
        backend.join();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<Job> released;
    std::vector<Job> deleted;
    std::vector<Job> stillHeld;
    for (int i = 0; i < kJobs; ++i)
        (i % 3 == 0 ? released : i % 3 == 1 ? deleted : stillHeld).push_back(std::move(jobs[i]));
    // Each job's ticket, from one look at what the server answered.
    std::map<std::wstring, std::string> tickets;
    for (const auto& request : ArrivalsOf<tqpserver::PrintRequestArrival>(*server, tqpserver::kCmdPrintRequest))
        tickets[request.request.documentName] = request.ticketId;
    const auto ticket = [&](const Job& job) { return tickets.at(job.document); };
    ASSERT_EQ(tickets.size(), static_cast<std::size_t>(kJobs));

    for (const Job& job : released)
        EXPECT_EQ(release(ticket(job)).answer, 7);
    ASSERT_TRUE(printer->waitForClosed(released.size(), 60s));
    for (const Job& job : deleted)
        tqpserver::pushDeleteJob(*server, ticket(job), CFollowPrintData{});
    settlePushes();

    std::set<std::string> expected = before;
    for (const Job& job : stillHeld) {
        expected.insert(job.spoolName);
        expected.insert(ticket(job));
    }
    // A printed or deleted job's ticket stays known as finished for a while.
    for (const std::vector<Job>* finished : {&released, &deleted}) {
        for (const Job& job : *finished)
            expected.insert("FinishedTicket_" + ticket(job));
    }
    // The ordered prints also remember the queue's printer.
    for (const char* word : {"Ip_", "Port_", "lprQueueName_"})
        expected.insert(word + kQueue);
    ASSERT_TRUE(WaitUntil([&] { return StoreKeys() == expected; }, 20s));
    for (const Job& job : deleted)
        EXPECT_FALSE(SpoolFileExists(job.spoolName));

    // A second order for a printed job: already printed, nothing printed again.
    const std::string again = ticket(released[0]);
    EXPECT_EQ(release(again).answer, 7);
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& report :
             ArrivalsOf<tqpserver::PrintingCommencedArrival>(*server, tqpserver::kCmdPrintingCommenced)) {
            if (report.ticketId == again && report.result == kCommencedAlreadyPrinted)
                return true;
        }
        return false;
    }, 30s));
    settlePushes();
    EXPECT_EQ(printer->acceptedCount(), released.size());
}

// The spool-done reports of a ticket that the server read, in order.
std::vector<tqpserver::SpoolDoneArrival> SpoolDonesOf(const tqpserver::TestServer& server, const std::string& ticket)
{
    std::vector<tqpserver::SpoolDoneArrival> reports;
    for (const auto& report : ArrivalsOf<tqpserver::SpoolDoneArrival>(server, tqpserver::kCmdPrintSpoolDone)) {
        if (report.ticketId == ticket)
            reports.push_back(report);
    }
    return reports;
}

// A kill cuts off a job's spool done after the server gave its ticket, and the daemon
// is back only after the backend gave up: the job is reported after the restart, then
// held, and prints once on its release. A job whose report the server took is not
// reported again.
TEST_F(RoadRecovery, AJobWhoseSpoolDoneAKillCutOffIsReportedAfterTheRestart)
{
    enum class Kill { BeforeTheReport, WhileTheServerAnswers, AfterTheServerTookIt };
    const struct {
        const char* name;
        Kill kill;
    } cases[] = {
        {"killed before the spool done came", Kill::BeforeTheReport},
        {"killed while the server answered the spool done", Kill::WhileTheServerAnswers},
        {"killed after the server took the spool done", Kill::AfterTheServerTookIt},
    };
    startServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
        BackendClient backend;
        const Job job = NewJob(c.name);
        ASSERT_EQ(backend.printRequest(job), std::optional<int32_t>(0));
        const std::string ticket = ticketOf(job);
        ASSERT_FALSE(ticket.empty());
        switch (c.kill) {
        case Kill::BeforeTheReport:
            WriteFile(kSpoolFolder + "/" + job.spoolName, job.bytes);
            daemon->signal(SIGKILL);
            break;
        case Kill::WhileTheServerAnswers: {
            tqpserver::SpoolDoneAnswer dying;
            dying.beforeAnswer = [this] { daemon->signal(SIGKILL); };
            server->setAnswer(tqpserver::kCmdPrintSpoolDone, dying);
            EXPECT_FALSE(backend.spoolDone(job));
            break;
        }
        case Kill::AfterTheServerTookIt:
            ASSERT_EQ(backend.spoolDone(job), std::optional<int32_t>(0));
            daemon->signal(SIGKILL);
            break;
        }
        ASSERT_TRUE(daemon->waitForExit(10s));
        daemon.reset();
        server->setAnswer(tqpserver::kCmdPrintSpoolDone, tqpserver::SpoolDoneAnswer());
        // The server records a report once it has answered it.
        const std::size_t reportsBefore = c.kill == Kill::BeforeTheReport ? 0u : 1u;
        ASSERT_TRUE(WaitUntil([&] { return SpoolDonesOf(*server, ticket).size() == reportsBefore; }, 10s));

        startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
        ASSERT_TRUE(daemon->waitForLog("Holding " + job.spoolName + " (ticket '" + ticket + "') again after a restart.",
                                       30s));
        if (c.kill == Kill::AfterTheServerTookIt) {
            EXPECT_EQ(SpoolDonesOf(*server, ticket).size(), reportsBefore);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return SpoolDonesOf(*server, ticket).size() == reportsBefore + 1; }, 10s));
            EXPECT_EQ(SpoolDonesOf(*server, ticket).back().jobSize, job.bytes.size());
        }
        EXPECT_FALSE(PelloraFindValueForKey(("LocalTicket_" + ticket).c_str()));

        const std::size_t printed = printer->acceptedCount();
        EXPECT_EQ(release(ticket).answer, 7);
        ASSERT_TRUE(printer->waitForClosed(printed + 1, 30s));
        EXPECT_TRUE(printer->received().back() == job.bytes) << "the release printed other bytes";
        ASSERT_TRUE(WaitUntil([&] { return !PelloraFindValueForKey(ticket.c_str()); }, 10s));
        ASSERT_TRUE(daemon->stop());
        daemon.reset();
        // No key of the job outlives the clean stop.
        EXPECT_FALSE(PelloraFindValueForKey(job.spoolName.c_str()));
        EXPECT_FALSE(PelloraFindValueForKey(ticket.c_str()));
        EXPECT_EQ(printer->acceptedCount(), printed + 1);
    }
}

TEST_F(RoadRecovery, PrintLogThatIsNotADatabaseIsMovedAsideAndNoRowIsLost)
{
    WriteFile(kPrintLogDatabase, JobBytes("not a database", 5000));
    // No server: the job prints offline at once.
    startDaemon();
    const Job job = NewJob("logged");
    BackendClient().submit(job);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    ASSERT_TRUE(WaitUntil([] { return PrintLogRows().size() == 1; }, 30s));
    EXPECT_EQ(PrintLogRows()[0].documentName, "logged");
    EXPECT_TRUE(daemon->waitForLog("it was moved aside as /var/pellora/pellora.db.corrupt-"));
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/var/pellora")) {
        if (entry.path().filename().string().rfind("pellora.db.corrupt-", 0) == 0) {
            ++kept;
            EXPECT_TRUE(ReadFile(entry.path().string()) == JobBytes("not a database", 5000));
        }
    }
    EXPECT_EQ(kept, 1u);
}

} // namespace
} // namespace e2e
