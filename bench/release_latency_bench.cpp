// B9: the wait at the release station. The time from the server's release order (push
// 3) until the printer has the job (1 KiB, so its first byte is as good as its last),
// with 1,000 jobs held against the same with 1 job held: the release must not grow
// with the number of held jobs (the store's size). Each release is measured on a quiet
// daemon, as a user at the station finds it: the next one starts once the server has
// the report that the last one finished.
#include "bench/BackendJobs.h"
#include "bench/Harness.h"
#include "bench/ManagedRoad.h"
#include "bench/Receivers.h"

#include "Common/Client/Connection.h"
#include "Common/Configuration.h"
#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "Common/PacketText.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr int kManyHeld = 1000;
constexpr int kReleasesPerRound = 15;
constexpr int kRounds = 3;
const std::string kSpoolFolder = "/var/spool/pellora";

// One job as the backend hands it over: its spool file, print request, spool done.
void HoldJob(ConnectionState* connection, int number)
{
    std::ofstream(kSpoolFolder + "/" + BenchSpoolName(number)) << std::string(1024, 'x');
    AnnounceJob(connection, number, 1024);
}

// Releases held job `number` and returns the seconds until the printer has it.
double Release(ManagedRoad& road, DiscardReceiver& printer, int number, std::size_t& printed)
{
    tqpserver::PrintCommenceOrder order;
    order.queueId = kQueueId;
    order.printerAddress = "127.0.0.1";
    order.printerPort = printer.port();
    order.ticketId = PelloraGetValueForKey(BenchSpoolName(number).c_str());
    order.userName = L"alice";
    order.documentName = L"Released";
    if (order.ticketId.empty())
        throw BenchError("job " + std::to_string(number) + " has no ticket");
    const auto start = Clock::now();
    if (tqpserver::pushPrintCommence(road.server(), order).answer != 7)
        throw BenchError("the release order was not taken");
    std::vector<ReceivedJob> jobs;
    try {
        jobs = printer.waitForEnded(++printed, 30s);
        if (!road.server().waitForArrival(tqpserver::kCmdPrintingFinished, printed - 1, 30s))
            throw BenchError("the server got no report that job " + std::to_string(number) + " printed");
    } catch (const BenchError&) {
        const std::string log = road.daemon().log();
        std::fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        throw;
    }
    return std::chrono::duration<double>(jobs.back().lastByte - start).count();
}

// One round with `held` jobs held while each release is measured (the released job is
// replaced by a new one, so the count stays).
void Round(int held, std::vector<double>& latencies)
{
    for (const auto& entry : std::filesystem::directory_iterator("/var/pellora"))
        std::filesystem::remove_all(entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(kSpoolFolder))
        std::filesystem::remove_all(entry.path());
    DiscardReceiver printer;
    ManagedRoad road({.releaseAtOnce = false,
                      .printerPort = printer.port(),
                      .daemonEnvironment = {"PELLORAD_TEST_HOLD_SECONDS=86400"}});
    ConnectionPtr connection;
    if (const int err = ConnectionOpen(connection))
        throw BenchError(std::string("ConnectionOpen: ") + std::strerror(err));
    int next = 0;
    for (; next < held; ++next)
        HoldJob(connection.get(), next);
    std::size_t printed = 0;
    for (int i = 0; i < kReleasesPerRound; ++i) {
        latencies.push_back(Release(road, printer, next - 1 - i * (held > 1 ? 1 : 0), printed));
        if (held == 1)
            HoldJob(connection.get(), next++);
    }
}

void B9()
{
    Comparison comparison{"B9 release latency, 1,000 jobs held vs 1", Unit::Seconds, {}, {}};
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            Round(kManyHeld, comparison.subject);
            Round(1, comparison.reference);
        } else {
            Round(1, comparison.reference);
            Round(kManyHeld, comparison.subject);
        }
    }
    PrintLine(FormatComparison(comparison));
}

} // namespace

int main(int argc, char** argv)
{
    InitializeLog("pellora-bench", LOG_ERR);
    std::signal(SIGPIPE, SIG_IGN);
    return RunBenchmarks(argc, argv, {{"B9", B9}});
}
