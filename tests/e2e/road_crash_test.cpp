// The print road under kill -9: the real backend (run as CUPS runs it, retried as CUPS
// retries it) submits jobs without pause to the real daemon, which the test server
// releases and the raw printer prints; the daemon is killed with SIGKILL at random
// moments (so many bytes of its log after its start) and started again, in the second
// mode after its store's journal was cut short or had a byte changed. In the end every
// job printed exactly once (a connection the printer saw end in order: one the daemon's
// death reset is no print), or CUPS was told it was not taken; every printed job has
// its print-log row or its server report; no spool file or key is left.
//
// Seeded: a failure names its seed, and PELLORA_CHAOS_SEED=<seed> replays it.
// PELLORA_CHAOS_KILLS sets the kills of each mode (scripts/chaos runs thousands).
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/testutil/Programs.h"

#include "Common/PreferenceDomain.h"
#include "Common/PreferenceJournal.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

using testutil::kBackendProgram;

const std::string kJobFolder = "/var/tmp/crash-jobs";
const std::string kJournal = std::string(kDaemonPreferenceDomainPath) + ".journal";
constexpr int kSubmitters = 3;
// CUPS gives up on a job after this many runs that asked for a retry.
constexpr int kRunsPerJob = 8;
// Bytes of daemon log after a start within which the kill comes.
constexpr std::size_t kLongestLifeInLog = 16000;

enum class Damage { None, Journal };

// Runs its call when the scope ends, however it ends.
class StopAndJoin {
public:
    explicit StopAndJoin(std::function<void()> call) : call_(std::move(call)) {}
    StopAndJoin(const StopAndJoin&) = delete;
    StopAndJoin& operator=(const StopAndJoin&) = delete;
    ~StopAndJoin() { call_(); }

private:
    std::function<void()> call_;
};

std::uint64_t SeedFromEnvironment()
{
    if (const char* text = std::getenv("PELLORA_CHAOS_SEED"); text && *text)
        return std::strtoull(text, nullptr, 10);
    return 20261217;
}

int KillsFromEnvironment()
{
    if (const char* text = std::getenv("PELLORA_CHAOS_KILLS"); text && *text)
        return std::max(1, std::atoi(text));
#if PELLORA_SANITIZE
    // A start of the daemon costs several times more under the sanitizers; the
    // optimised build runs the full count, here a few look for memory faults.
    return 2;
#else
    return 16;
#endif
}

// One job as CUPS holds it: its file, and what the backend's last run told CUPS.
struct CupsJob {
    std::string label;
    std::string bytes;
    std::string file;
    int status = -1;
    int runs = 0;
};

class RoadCrash : public PrintRoadTest, public ::testing::WithParamInterface<Damage> {
protected:
    void SetUp() override
    {
        PrintRoadTest::SetUp();
        std::filesystem::create_directories(kJobFolder);
        devNull_ = platform::UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(devNull_);
    }

    void startDaemonAgain()
    {
        startDaemon({"PELLORAD_TEST_HOLD_SECONDS=1"});
        up_ = true;
        ++generation_;
    }

    void killDaemon()
    {
        up_ = false;
        daemon->signal(SIGKILL);
        ASSERT_TRUE(daemon->waitForExit(30s));
        keepLog(std::to_string(generation_));
        daemon.reset();
    }

    // With PELLORA_CHAOS_LOGS=<folder>, each run's daemon log is kept there.
    void keepLog(const std::string& run) const
    {
        if (const char* folder = std::getenv("PELLORA_CHAOS_LOGS"); folder && *folder)
            WriteFile(std::string(folder) + "/" + std::to_string(seed_) + "-run-" + run + ".log", daemon->log());
    }

    // Cuts the journal short or changes one of its bytes, as a crash of the disk would.
    void damageJournal(std::mt19937_64& random)
    {
        std::string journal = ReadFile(kJournal);
        if (journal.empty())
            return;
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, journal.size() - 1)(random);
        if (random() % 2 == 0) {
            journal.resize(at);
            ++truncations_;
        } else {
            journal[at] = static_cast<char>(journal[at] ^ (1 << (random() % 8)));
            ++flips_;
        }
        WriteFile(kJournal, journal);
    }

    // One run of the backend as CUPS starts it; its exit status.
    int runBackend(const CupsJob& job, int number)
    {
        const std::vector<std::string> argv = {kBackendProgram, std::to_string(number), "alice", job.label, "1", "",
                                               job.file};
        const std::vector<std::string> environment = {"DEVICE_URI=pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver};
        const pid_t pid = testutil::Spawn(argv, environment,
                                          {{0, devNull_.get()}, {1, devNull_.get()}, {2, devNull_.get()}},
                                          kBackendProgram);
        return testutil::WaitExit(pid, 120s);
    }

    // Submits jobs one after the other until told to stop; retries a job that asked
    // for it once the daemon is back, as CUPS would.
    void submitter(int index)
    {
        for (int n = 0; !stopSubmitting_; ++n) {
            CupsJob job;
            {
                std::lock_guard lock(jobsMutex_);
                job.label = "crash job " + std::to_string(index) + "-" + std::to_string(n);
            }
            job.bytes = JobBytes(job.label, 2000 + static_cast<std::size_t>(n % 7) * 500);
            job.file = kJobFolder + "/" + std::to_string(index) + "-" + std::to_string(n);
            WriteFile(job.file, job.bytes);
            while (job.runs < kRunsPerJob && !abandoned_) {
                const int seen = generation_;
                ++job.runs;
                job.status = runBackend(job, index * 100000 + n);
                if (job.status != 6)
                    break;
                WaitUntil([&] { return abandoned_ || (up_ && generation_ != seen); }, 60s);
            }
            std::lock_guard lock(jobsMutex_);
            jobs_.push_back(std::move(job));
        }
    }

    // Releases the chosen jobs whose spool done the server saw; a release the daemon
    // did not take (it was down) is tried again.
    void releaser(std::uint64_t seed)
    {
        std::set<std::string> done;
        std::size_t seenArrivals = 0;
        while (!stopReleasing_) {
            const auto arrivals = ArrivalsOf<tqpserver::SpoolDoneArrival>(*server, tqpserver::kCmdPrintSpoolDone);
            seenArrivals = arrivals.size();
            bool missed = false;
            for (const auto& arrival : arrivals) {
                if (arrival.ticketId.empty() || done.count(arrival.ticketId) ||
                    (std::hash<std::string>{}(arrival.ticketId) ^ seed) % 3 == 0)
                    continue;
                if (!up_ || release(arrival.ticketId).answer != 7) {
                    missed = true;
                    continue;
                }
                done.insert(arrival.ticketId);
                ++releases_;
            }
            if (missed) {
                const int generation = generation_;
                WaitUntil([&] { return stopReleasing_ || (up_ && generation_ != generation); }, 2s);
            } else {
                server->waitForArrival(tqpserver::kCmdPrintSpoolDone, seenArrivals, 1s);
            }
        }
    }

    std::size_t spoolEntries() const
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(kSpoolFolder)) {
            (void)entry;
            ++count;
        }
        return count;
    }

    std::size_t completePrints(const std::vector<std::string>& received, const std::string& bytes) const
    {
        std::size_t count = 0;
        for (const std::string& r : received)
            count += r == bytes ? 1 : 0;
        return count;
    }

    platform::UniqueFd devNull_;
    std::atomic<bool> up_{false};
    std::atomic<int> generation_{0};
    std::atomic<bool> stopSubmitting_{false};
    std::atomic<bool> stopReleasing_{false};
    // A failed assertion ended the test body: the workers stop without finishing jobs.
    std::atomic<bool> abandoned_{false};
    std::atomic<int> releases_{0};
    std::uint64_t seed_ = 0;
    int truncations_ = 0;
    int flips_ = 0;
    std::mutex jobsMutex_;
    std::vector<CupsJob> jobs_;
};

TEST_P(RoadCrash, EveryJobPrintsOnceOrIsRefusedWhateverTheKills)
{
    const std::uint64_t seed = SeedFromEnvironment() + (GetParam() == Damage::Journal ? 1 : 0);
    const int kills = KillsFromEnvironment();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: PELLORA_CHAOS_SEED=" +
                 std::to_string(SeedFromEnvironment()) + ")");
    std::mt19937_64 random(seed);
    seed_ = seed;

    startServer();
    startDaemonAgain();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::thread> submitters;
    std::thread releasing;
    // Every way out of the body stops and joins the workers: a fatal assertion returns
    // while they run, and a thread left joinable would end the program in
    // std::terminate, without the failure's message and seed.
    const StopAndJoin workers([&] {
        abandoned_ = true;
        stopSubmitting_ = true;
        stopReleasing_ = true;
        for (std::thread& worker : submitters) {
            if (worker.joinable())
                worker.join();
        }
        if (releasing.joinable())
            releasing.join();
    });
    for (int i = 0; i < kSubmitters; ++i)
        submitters.emplace_back([this, i] { submitter(i); });
    releasing = std::thread([this, seed] { releaser(seed); });

    for (int kill = 0; kill < kills && !HasFatalFailure(); ++kill) {
        const std::size_t at = daemon->logSize() +
                               std::uniform_int_distribution<std::size_t>(0, kLongestLifeInLog)(random);
        // The daemon's own progress is the clock: a quiet daemon is killed anyway.
        WaitUntil([&] { return daemon->logSize() >= at; }, 20s);
        killDaemon();
        if (GetParam() == Damage::Journal)
            damageJournal(random);
        startDaemonAgain();
    }
    ASSERT_FALSE(HasFatalFailure());

    stopSubmitting_ = true;
    for (std::thread& s : submitters)
        s.join();
    // Every job CUPS was told is taken prints: by the server's order or offline after its
    // hold.
    // Done once the spool folder is empty (what printed is checked below); a backlog of
    // held jobs may take a while, so the wait lasts as long as the folder keeps shrinking.
    const auto drained = [this](std::chrono::seconds quiet) {
        for (std::size_t left = spoolEntries(); left != 0; left = spoolEntries()) {
            if (!WaitUntil([&] { return spoolEntries() < left; }, quiet))
                return false;
        }
        return true;
    };
    // Jobs whose print data were lost print only by order: the server asks again.
    if (!drained(10s)) {
        for (const auto& arrival : ArrivalsOf<tqpserver::SpoolDoneArrival>(*server, tqpserver::kCmdPrintSpoolDone))
            release(arrival.ticketId);
    }
    EXPECT_TRUE(drained(60s)) << "a spool file stayed";
    stopReleasing_ = true;
    releasing.join();
    settlePushes();
    ASSERT_TRUE(daemon->stop());
    keepLog("last");
    EXPECT_TRUE(daemon->sanitizerClean());
    if (HasFailure())
        std::cerr << "---- pellorad log (last run) ----\n" << daemon->log() << "----\n";
    daemon.reset();

    // What was printed, logged and reported. The printer reads its connections in turn,
    // so after a backlog's prints it may still hold whole jobs it has not read to their
    // end: every connection it took is ended before the prints are counted.
    for (std::size_t taken = 0; taken != printer->acceptedCount();) {
        taken = printer->acceptedCount();
        EXPECT_TRUE(printer->waitForClosed(taken, 60s)) << "the printer still reads a connection";
    }
    const std::vector<std::string> received = printer->completed();
    std::set<std::string> logged;
    for (const PrintLogRow& row : PrintLogRows()) {
        if (row.jobType == 0)
            logged.insert(row.documentName);
    }
    for (const auto& upload : ArrivalsOf<tqpserver::PrintLogsArrival>(*server, tqpserver::kCmdPrintLogs)) {
        for (const auto& row : *upload.jobs) {
            if (static_cast<int>(row.jobType) == 0)
                logged.insert(std::string(row.documentName.begin(), row.documentName.end()));
        }
    }
    std::map<std::string, std::set<std::string>> ticketsOf;
    for (const auto& request : ArrivalsOf<tqpserver::PrintRequestArrival>(*server, tqpserver::kCmdPrintRequest))
        ticketsOf[std::string(request.request.documentName.begin(), request.request.documentName.end())].insert(
            request.ticketId);
    std::set<std::string> finished;
    for (const auto& report :
         ArrivalsOf<tqpserver::PrintingFinishedArrival>(*server, tqpserver::kCmdPrintingFinished))
        finished.insert(report.ticketId);

    std::size_t byRelease = 0;
    std::size_t offline = 0;
    std::size_t refused = 0;
    for (const CupsJob& job : jobs_) {
        SCOPED_TRACE(job.label);
        const std::size_t prints = completePrints(received, job.bytes);
        if (job.status != 0) {
            ++refused;
            EXPECT_EQ(prints, 0u) << "printed, but CUPS was told it was not taken (" << job.status << ")";
            continue;
        }
        std::string tickets;
        for (const std::string& ticket : ticketsOf[job.label])
            tickets += " " + ticket;
        EXPECT_EQ(prints, 1u) << "tickets:" << tickets << ", runs of the backend: " << job.runs;
        bool reported = false;
        for (const std::string& ticket : ticketsOf[job.label])
            reported = reported || finished.count(ticket) > 0;
        EXPECT_TRUE(reported || logged.count(job.label)) << "printed without its row or its report; tickets:" << tickets;
        (reported ? byRelease : offline) += prints > 0 ? 1 : 0;
    }

    // Nothing is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(kSpoolFolder))
        ADD_FAILURE() << "spool file left: " << entry.path();
    PreferenceDomain& store = DaemonPreferenceDomain();
    store.Synchronize();
    for (const std::string& key : store.CopyKeys()) {
        const std::string value = Value(key);
        EXPECT_FALSE(IsSpoolName(key) || IsSpoolName(value) || key.rfind("ticket-", 0) == 0 ||
                     key.rfind("LocalTicket_", 0) == 0)
            << "key left: " << key << " = " << value;
    }
    if (std::filesystem::exists("/var/pellora/held")) {
        for (const auto& entry : std::filesystem::directory_iterator("/var/pellora/held"))
            ADD_FAILURE() << "print data left: " << entry.path();
    }

    std::cout << "chaos seed " << seed << ": " << jobs_.size() << " jobs submitted, " << byRelease
              << " printed by release, " << offline << " offline, " << refused << " refused; " << kills
              << " kills (" << truncations_ << " journals cut short, " << flips_ << " bytes changed), "
              << releases_ << " releases taken" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Modes, RoadCrash, ::testing::Values(Damage::None, Damage::Journal),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             return info.param == Damage::Journal ? "JournalDamaged" : "KillsOnly";
                         });

} // namespace
} // namespace e2e
