// B6: memory.
//   Peak RSS of pelloracbe spooling a 1 GiB job from standard input (the road of a
//   filtered queue) against cat copying the same stream into the same spool folder.
//   RSS of pellorad holding 10,000 held jobs against the same daemon before the jobs
//   (the growth must stay below 64 MiB), and the time holding them takes against ten
//   times the time holding 1,000 takes (linear cost: at most 1.5).
// Run inside tests/support/sandbox (fixed daemon socket and spool folder, tmpfs).
#include "bench/BackendJobs.h"
#include "bench/ChildProcess.h"
#include "bench/Harness.h"
#include "bench/ManagedRoad.h"
#include "bench/Receivers.h"

#include "Common/Client/Connection.h"
#include "Common/Log.h"
#include "Common/PacketText.h"
#include "Common/pqcl.h"
#include "Common/LocalPackets.h"
#include "tests/support/fakedaemon/FakeDaemon.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;
using platform::UniqueFd;

namespace {

constexpr std::uint64_t kSpoolSize = 1ull << 30;
// Holding jobs must cost the same per job however many are held.
constexpr int kFewHeld = 1000;
constexpr int kManyHeld = 10000;
constexpr double kGrowthLimitMiB = 64;
// Adding the held jobs of one round may take this long.
constexpr std::chrono::seconds kHoldLimit{240};
constexpr int kHeldRounds = 2;
constexpr int kRounds = 3;
constexpr auto kSpoolLimit = 180s;
const std::string kBackend = PELLORA_BINARY_DIR "/bin/pelloracbe";
const std::string kProbe = PELLORA_BINARY_DIR "/bin/bench_rss_probe";
const std::string kSpoolFolder = "/var/spool/pellora";
const std::string kProbeResult = "/var/tmp/pellora-bench-rss";
const std::string kDeviceURI =
    "pelloracbe://0.0.0.0/0/42D062F7-443E-11E2-8E0B-000C2958810F/9E4CC9A4-443D-11E2-8E0B-000C2958810F";

// Regular files in the spool folder (hidden ones too).
std::vector<std::string> SpoolFiles()
{
    std::vector<std::string> names;
    DIR* dir = opendir(kSpoolFolder.c_str());
    if (!dir)
        throw BenchError(kSpoolFolder + ": " + std::strerror(errno));
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Removes every file of the spool folder after checking that it holds exactly one
// file of the whole job's size.
void CheckAndEmptySpool(const char* who)
{
    const std::vector<std::string> names = SpoolFiles();
    std::string problem;
    if (names.size() != 1) {
        problem = std::to_string(names.size()) + " files in the spool folder";
    } else {
        struct stat st {};
        const std::string path = kSpoolFolder + "/" + names[0];
        if (stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != kSpoolSize)
            problem = "spooled " + std::to_string(st.st_size) + " of " + std::to_string(kSpoolSize) + " bytes";
    }
    for (const std::string& name : names)
        unlink((kSpoolFolder + "/" + name).c_str());
    if (!problem.empty())
        throw BenchError(std::string(who) + ": " + problem);
}

// Runs `argv` under the probe with the whole job on standard input and returns its peak
// RSS in bytes.
double PeakWhileSpooling(std::vector<std::string> argv, const std::vector<std::string>& environment,
                         int standardOutput)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw BenchError(std::string("pipe: ") + std::strerror(errno));
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    ChildOptions options;
    options.argv = {kProbe, kProbeResult};
    options.argv.insert(options.argv.end(), argv.begin(), argv.end());
    options.environment = environment;
    options.standardInput = readEnd.get();
    options.standardOutput = standardOutput;
    unlink(kProbeResult.c_str());
    ChildProcess child(options);
    readEnd.reset();

    // The job's bytes: one buffer written over and over, so the feeding costs little.
    std::string feedError;
    std::thread feeder([&] {
        std::vector<char> buffer(1 << 20);
        std::uint32_t state = 0x9E3779B9;
        FillJobBytes(buffer, state);
        try {
            for (std::uint64_t left = kSpoolSize; left > 0; left -= buffer.size())
                WriteAll(writeEnd.get(), buffer.data(), buffer.size());
        } catch (const std::exception& e) {
            feedError = e.what();
        }
        writeEnd.reset();
    });
    ChildExit exit;
    try {
        exit = child.wait(kSpoolLimit);
    } catch (...) {
        feeder.join();
        throw;
    }
    feeder.join();
    if (exit.status != 0)
        throw BenchError("the probe of " + argv[0] + " failed (" + std::to_string(exit.status) + ")");
    if (!feedError.empty())
        throw BenchError(argv[0] + " did not take the whole job: " + feedError);

    long peakKiB = -1;
    int status = -1;
    std::ifstream result(kProbeResult);
    if (!(result >> peakKiB >> status))
        throw BenchError("no result from the probe of " + argv[0]);
    if (status != 0)
        throw BenchError(argv[0] + " exited with status " + std::to_string(status));
    return static_cast<double>(peakKiB) * 1024.0;
}

double BackendPeak(const testsupport::FakeDaemon& daemon, std::size_t& jobs)
{
    const double peak = PeakWhileSpooling({kBackend, "1", "root", "bench", "1", ""}, {"DEVICE_URI=" + kDeviceURI}, -1);
    ++jobs;
    if (!daemon.waitForType(kPacketTypePrintSpoolDone, jobs, 10s))
        throw BenchError("pelloracbe did not report the spooled job");
    CheckAndEmptySpool("pelloracbe");
    return peak;
}

double CatPeak()
{
    UniqueFd out(open((kSpoolFolder + "/cat-job").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out)
        throw BenchError(std::string("spool file for cat: ") + std::strerror(errno));
    const double peak = PeakWhileSpooling({"/bin/cat"}, {}, out.get());
    out.reset();
    CheckAndEmptySpool("cat");
    return peak;
}

void BackendMemory()
{
    testsupport::FakeDaemon daemon;
    std::size_t jobs = 0;
    PrintLine(FormatComparison(Compare("B6 peak RSS of pelloracbe spooling 1 GiB vs cat", Unit::Bytes, kRounds,
                                       [&] { return BackendPeak(daemon, jobs); }, CatPeak, false)));
}

// --- pellorad holding jobs ------------------------------------------------------------

// The daemon's resident set now, from /proc/<pid>/status.
double ResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = -1;
            if (status >> kib)
                return static_cast<double>(kib) * 1024.0;
        }
    }
    throw BenchError("no VmRSS for process " + std::to_string(pid));
}

struct HoldRound {
    double seconds = 0;      // holding the jobs
    double before = 0;       // the daemon's RSS before them
    double after = 0;        // and holding them
};

// One round: a fresh daemon, its RSS, then `jobs` jobs held one after another.
HoldRound HoldJobs(int jobs)
{
    // The daemon's stored keys and print log start empty in every round.
    for (const auto& entry : std::filesystem::directory_iterator("/var/pellora"))
        std::filesystem::remove_all(entry.path());
    // A hold far longer than the run: no job prints offline while it is measured.
    ManagedRoad road({.releaseAtOnce = false,
                      .printerPort = 9,
                      .daemonEnvironment = {"PELLORAD_TEST_HOLD_SECONDS=86400"}});
    const pid_t pid = road.daemon().pid();
    ConnectionPtr connection;
    if (const int err = ConnectionOpen(connection))
        throw BenchError(std::string("ConnectionOpen: ") + std::strerror(err));
    HoldRound round;
    round.before = ResidentBytes(pid);
    const auto start = Clock::now();
    for (int number = 0; number < jobs; ++number) {
        AnnounceJob(connection.get(), number, 1024);
        if (number % 100 == 0 && SecondsSince(start) > kHoldLimit.count())
            throw BenchError("only " + std::to_string(number + 1) + " jobs held after " +
                             std::to_string(kHoldLimit.count()) + " s");
    }
    round.seconds = SecondsSince(start);
    round.after = ResidentBytes(pid);
    return round;
}

void HeldJobsMemory()
{
    Comparison time{"B6 holding 10,000 jobs vs 10 x holding 1,000", Unit::Seconds, {}, {}};
    Comparison memory{"B6 RSS of pellorad holding 10,000 jobs vs none", Unit::Bytes, {}, {}};
    std::vector<double> growth;
    for (int round = 0; round < kHeldRounds; ++round) {
        // Alternately first, so neither always runs on a warmer machine.
        HoldRound many;
        HoldRound few;
        if (round % 2 == 0) {
            many = HoldJobs(kManyHeld);
            few = HoldJobs(kFewHeld);
        } else {
            few = HoldJobs(kFewHeld);
            many = HoldJobs(kManyHeld);
        }
        time.subject.push_back(many.seconds);
        time.reference.push_back(few.seconds * (kManyHeld / kFewHeld));
        memory.subject.push_back(many.after);
        memory.reference.push_back(many.before);
        growth.push_back(many.after - many.before);
    }
    PrintLine(FormatComparison(time));
    PrintLine(FormatComparison(memory));
    char note[160];
    std::snprintf(note, sizeof note, "   (RSS growth for 10,000 held jobs %.1f MiB, limit %.0f MiB)",
                  Median(growth) / (1024.0 * 1024.0), kGrowthLimitMiB);
    PrintLine(note);
}

void B6()
{
    BackendMemory();
    HeldJobsMemory();
}

} // namespace

int main(int argc, char** argv)
{
    InitializeLog("pellora-bench", LOG_ERR);
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchmarks(argc, argv, {{"B6", B6}});
}
