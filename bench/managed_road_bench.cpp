// B3: the managed road against a plain CUPS queue. The time from running lp until the
// job's last byte reaches the printer, for a managed queue (pelloracbe, pellorad, the
// test server ordering each job printed at once, a raw printer) and for a socket://
// queue to the same printer in the same private cupsd. A 1 KiB job 20 times and a
// 64 MiB job 3 times on each road, alternately.
// B8: ten managed queues of one private cupsd with ten jobs each submitted at once,
// while the test server takes 1 s to answer every print request: the time until the
// last job's last byte reaches the printer, against the bound the server alone sets
// (each queue's ten print requests in sequence, the ten queues at once), measured by
// asking the same server directly. Run inside tests/support/sandbox.
#include "bench/ChildProcess.h"
#include "bench/Harness.h"
#include "bench/ManagedRoad.h"
#include "bench/Receivers.h"

#include "Common/Log.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "tests/support/cupsd/PrivateCupsd.h"
#include "tests/support/tqpserver/PrintHandlers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

const std::string kBackend = PELLORA_BINARY_DIR "/bin/pelloracbe";
constexpr auto kJobLimit = 120s;

// lp as a user runs it; returns the CUPS job id. Bounded like every step here.
int Submit(const testsupport::PrivateCupsd& cupsd, const std::string& queue, const std::string& file)
{
    // A file of its own per call: several queues submit at once.
    static std::atomic<int> calls{0};
    const std::string output = cupsd.folder() + "/lp-output-" + std::to_string(++calls);
    platform::UniqueFd out(open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out)
        throw BenchError(output + ": " + std::strerror(errno));
    ChildOptions options;
    options.argv = {"/usr/bin/lp", "-d", queue, "-t", "bench", "-o", "raw", file};
    options.environment = {cupsd.serverEnv()};
    options.standardOutput = out.get();
    options.standardError = out.get();
    const ChildExit exit = RunChild(options, 60s, false);
    out.reset();
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    unlink(output.c_str());
    // "request id is <queue>-<job> (1 file(s))"
    const std::string marker = "request id is " + queue + "-";
    const auto at = text.str().find(marker);
    if (exit.status != 0 || at == std::string::npos)
        throw BenchError("lp failed (" + std::to_string(exit.status) + "): " + text.str());
    return std::atoi(text.str().c_str() + at + marker.size());
}

class Roads {
public:
    Roads()
        : road_({.releaseAtOnce = true, .printerPort = printer_.port(), .daemonEnvironment = {}})
        , cupsd_(CupsdOptions())
    {
        cupsd_.addQueue("managed", kManagedDeviceURI);
        cupsd_.addQueue("plain", "socket://127.0.0.1:" + printer_.portText());
    }

    // Seconds from lp until the job's last byte reached the printer.
    double print(const std::string& queue, const std::string& file, std::uint64_t size)
    {
        const std::size_t before = printer_.endedCount();
        const auto start = Clock::now();
        const int job = Submit(cupsd_, queue, file);
        const ReceivedJob received = printer_.waitForEnded(before + 1, kJobLimit).back();
        if (received.bytes != size)
            throw BenchError(queue + " queue delivered " + std::to_string(received.bytes) + " of " +
                             std::to_string(size) + " bytes" + failures());
        const ipp_jstate_t state = cupsd_.waitForJob(job, kJobLimit);
        if (state != IPP_JSTATE_COMPLETED)
            throw BenchError(queue + " job ended in state " + std::to_string(state) + "\n" + cupsd_.errorLog());
        return std::chrono::duration<double>(received.lastByte - start).count();
    }

    const std::string& folder() const { return cupsd_.folder(); }

private:
    static testsupport::CupsdOptions CupsdOptions()
    {
        testsupport::CupsdOptions options;
        // Mode 0700: CUPS runs the backend as root, as installed.
        options.extraBackends.push_back({"pelloracbe", kBackend, 0700});
        return options;
    }

    std::string failures() const
    {
        std::string text;
        for (const std::string& line : road_.failedReleases())
            text += "\n" + line;
        return text;
    }

    DiscardReceiver printer_;
    ManagedRoad road_;
    testsupport::PrivateCupsd cupsd_;
};

void CompareRoads(Roads& roads, const std::string& label, std::uint64_t size, int jobs, bool warmUp)
{
    const std::string file = roads.folder() + "/job-" + label;
    WriteJobFile(file, size);
    // cupsd's children run as lp and read the file.
    chmod(file.c_str(), 0644);
    const TemporaryFile remove(file);
    PrintLine(FormatComparison(Compare("B3 lp to last byte, managed vs socket:// queue, " + label + " x" +
                                           std::to_string(jobs),
                                       Unit::Seconds, jobs, [&] { return roads.print("managed", file, size); },
                                       [&] { return roads.print("plain", file, size); }, warmUp)));
}

constexpr int kBusyQueues = 10;
constexpr int kJobsPerQueue = 10;
constexpr auto kServerDelay = 1s;
constexpr auto kBusyLimit = 180s;

// Runs body(0) ... body(count - 1) on threads of their own; the first failure is
// thrown once all have ended.
void OnThreads(int count, const std::function<void(int)>& body)
{
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            try {
                body(i);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                if (failure.empty())
                    failure = e.what();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    if (!failure.empty())
        throw BenchError(failure);
}

class BusyServerRoads {
public:
    BusyServerRoads()
        : road_({.releaseAtOnce = true, .printerPort = printer_.port(), .daemonEnvironment = {}})
        , cupsd_(CupsdOptions())
    {
        road_.server().setConcurrent(true);
        setServerDelay(kServerDelay);
        for (int q = 0; q < kBusyQueues; ++q)
            cupsd_.addQueue(QueueName(q), "pelloracbe://0.0.0.0/0/" + QueueId(q) + "/" + kDriverId);
        file_ = cupsd_.folder() + "/job-busy";
        WriteJobFile(file_, 1024);
        chmod(file_.c_str(), 0644);
    }

    void setServerDelay(std::chrono::milliseconds delay)
    {
        tqpserver::PrintRequestAnswer answer;
        answer.delay = delay;
        road_.server().setAnswer(tqpserver::kCmdPrintRequest, answer);
    }

    // Seconds from the first lp until the last job's last byte reached the printer.
    double printAll()
    {
        const std::size_t before = printer_.endedCount();
        const std::size_t releasedBefore = road_.releasedCount();
        const auto start = Clock::now();
        OnThreads(kBusyQueues, [&](int q) {
            for (int j = 0; j < kJobsPerQueue; ++j)
                Submit(cupsd_, QueueName(q), file_);
        });
        const std::size_t all = before + kBusyQueues * kJobsPerQueue;
        const std::vector<ReceivedJob> ended = printer_.waitForEnded(all, kBusyLimit);
        auto last = start;
        for (std::size_t i = before; i < ended.size(); ++i) {
            if (ended[i].bytes != 1024)
                throw BenchError("a job delivered " + std::to_string(ended[i].bytes) + " of 1024 bytes");
            last = std::max(last, ended[i].lastByte);
        }
        // A job whose release order never came waits out its hold and prints offline:
        // a fault to mend, not a figure.
        if (const std::vector<std::string> failed = road_.failedReleases(); !failed.empty())
            throw BenchError("a release order did not print its job: " + failed.front());
        // The answer to a release order may reach the server after the job's last byte
        // reached the printer.
        constexpr std::size_t kJobs = kBusyQueues * kJobsPerQueue;
        if (!road_.waitForReleased(releasedBefore + kJobs, 30s))
            throw BenchError("the server released " + std::to_string(road_.releasedCount() - releasedBefore) +
                             " of " + std::to_string(kJobs) + " jobs; the others printed offline");
        return std::chrono::duration<double>(last - start).count();
    }

    // Seconds the server alone takes: each queue's print requests in sequence, the
    // queues at once.
    double serverAlone()
    {
        const auto start = Clock::now();
        OnThreads(kBusyQueues, [&](int q) {
            for (int j = 0; j < kJobsPerQueue; ++j) {
                std::string ticket;
                int result = -1;
                if (printRequest("127.0.0.1", kServerPort, L"alice", L"", L"bench", QueueId(q), kDriverId, L"", ticket,
                                 "", 0, "00:00:00:00:00:00", 12, 0, result) != 0 ||
                    ticket.empty())
                    throw BenchError("the server did not answer a print request");
            }
        });
        return SecondsSince(start);
    }

private:
    static std::string QueueName(int q) { return "busy" + std::to_string(q); }
    static std::string QueueId(int q)
    {
        char id[40];
        std::snprintf(id, sizeof id, "42D062F7-443E-11E2-8E0B-%012X", static_cast<unsigned>(q));
        return id;
    }
    static testsupport::CupsdOptions CupsdOptions()
    {
        testsupport::CupsdOptions options;
        options.extraBackends.push_back({"pelloracbe", kBackend, 0700});
        return options;
    }

    DiscardReceiver printer_;
    ManagedRoad road_;
    testsupport::PrivateCupsd cupsd_;
    std::string file_;
};

void B8()
{
    BusyServerRoads roads;
    PrintLine(FormatComparison(Compare("B8 10 queues x 10 jobs at once, server 1 s per request, vs the server alone",
                                       Unit::Seconds, 2, [&] { return roads.printAll(); },
                                       [&] { return roads.serverAlone(); }, false)));
    // What the road itself adds: the same jobs with a server that answers at once.
    roads.setServerDelay(0ms);
    char note[128];
    std::snprintf(note, sizeof note, "   (the same jobs with a server answering at once: %.3f s)", roads.printAll());
    PrintLine(note);
}

void B3()
{
    Roads roads;
    CompareRoads(roads, "1 KiB", 1024, 20, true);
    CompareRoads(roads, "64 MiB", 64ull << 20, 3, false);
}

} // namespace

int main(int argc, char** argv)
{
    InitializeLog("pellora-bench", LOG_ERR);
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchmarks(argc, argv, {{"B3", B3}, {"B8", B8}});
}
