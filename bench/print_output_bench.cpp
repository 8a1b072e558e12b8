// B1 and B2: the daemon's output to printers against what would otherwise carry the job.
//   B1 raw_print vs the CUPS socket backend given the same spool file (argv[6]).
//   B2 raw_print vs a plain 8 KiB read/write copy loop; lpr_print vs a 32 KiB copy loop
//      speaking the least of RFC 1179.
// Every sender goes to the same receiver on loopback; a run ends when the sender is done
// and the receiver has seen the end of the connection. Run inside tests/support/sandbox.
#include "bench/ChildProcess.h"
#include "bench/Harness.h"
#include "bench/Receivers.h"
#include "tests/daemon/PrinterJobs.h"

#include "Common/Log.h"
#include "Platform/FdIo.h"
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

using namespace bench;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kJobSize = 256ull << 20;
constexpr int kRounds = 15;
constexpr auto kJobLimit = 120s;
const std::string kSocketBackend = "/usr/lib/cups/backend/socket";

// The sandbox's /var/tmp is a tmpfs: the file costs no disk reads.
const std::string kJobPath = "/var/tmp/pellora-bench-job";

void CheckBytes(const ReceivedJob& job, const char* who)
{
    if (job.bytes != kJobSize)
        throw BenchError(std::string(who) + " delivered " + std::to_string(job.bytes) + " of " +
                         std::to_string(kJobSize) + " bytes");
}

// Seconds from `start` until both the sender returned (`senderDone`) and the receiver
// saw the connection end.
template <class Receiver>
double Finish(const Receiver& receiver, std::size_t before, Clock::time_point start, Clock::time_point senderDone,
              const char* who)
{
    const ReceivedJob job = receiver.waitForEnded(before + 1, kJobLimit).back();
    CheckBytes(job, who);
    return std::chrono::duration<double>(std::max(senderDone, job.ended) - start).count();
}

double RunRawPrint(const DiscardReceiver& receiver)
{
    const std::size_t before = receiver.endedCount();
    const auto start = Clock::now();
    const int rc =
        raw_print(printerjobs::RawJob(kJobPath, "127.0.0.1", receiver.portText()), SendPrintingCommencedBlock{});
    const auto done = Clock::now();
    if (rc != kPrintDelivered)
        throw BenchError("raw_print returned " + std::to_string(rc));
    return Finish(receiver, before, start, done, "raw_print");
}

double RunSocketBackend(const DiscardReceiver& receiver)
{
    const std::size_t before = receiver.endedCount();
    ChildOptions options;
    options.argv = {kSocketBackend, "1", "root", "bench", "1", "", kJobPath};
    options.environment = {"DEVICE_URI=socket://127.0.0.1:" + receiver.portText()};
    const auto start = Clock::now();
    RunChild(options, kJobLimit);
    const auto done = Clock::now();
    return Finish(receiver, before, start, done, "socket backend");
}

// What a user would write: read 8 KiB, write it, until the end of the file.
double RunCopyLoop(const DiscardReceiver& receiver)
{
    const std::size_t before = receiver.endedCount();
    const auto start = Clock::now();
    {
        platform::UniqueFd file(open(kJobPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file)
            throw BenchError(kJobPath + ": " + std::strerror(errno));
        const platform::UniqueFd sock = ConnectLoopback(receiver.port());
        char buffer[8192];
        for (;;) {
            const ssize_t n = read(file.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw BenchError(std::string("read: ") + std::strerror(errno));
            if (n == 0)
                break;
            WriteAll(sock.get(), buffer, static_cast<std::size_t>(n));
        }
    }
    return Finish(receiver, before, start, Clock::now(), "8 KiB copy loop");
}

double RunLprPrint(const LpdReceiver& receiver, std::size_t& jobs)
{
    const auto start = Clock::now();
    const int rc = lpr_print(printerjobs::LprJob(kJobPath, "bench", "127.0.0.1", receiver.portText(), "root", "bench"),
                             SendPrintingCommencedBlock{});
    const auto done = Clock::now();
    if (rc != kPrintDelivered)
        throw BenchError("lpr_print returned " + std::to_string(rc));
    return Finish(receiver, jobs++, start, done, "lpr_print");
}

// One byte of answer; anything but 0 ends the job.
void ExpectZero(int fd)
{
    const int ready = platform::WaitReady(fd, POLLIN, 30s);
    char answer = 1;
    if (ready != 1 || recv(fd, &answer, 1, MSG_DONTWAIT) != 1 || answer != 0)
        throw BenchError("the line-printer receiver did not accept");
}

void Command(int fd, const std::string& command)
{
    WriteAll(fd, command.data(), command.size());
    ExpectZero(fd);
}

// The least of RFC 1179 around a plain 32 KiB copy loop.
double RunLpdCopyLoop(const LpdReceiver& receiver, std::size_t& jobs)
{
    const auto start = Clock::now();
    {
        platform::UniqueFd file(open(kJobPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file)
            throw BenchError(kJobPath + ": " + std::strerror(errno));
        const platform::UniqueFd sock = ConnectLoopback(receiver.port());
        const int fd = sock.get();
        Command(fd, "\002bench\n");
        const std::string control = "Hbench\nProot\nJbench\nldfA001bench\nUdfA001bench\nNbench\n";
        Command(fd, "\002" + std::to_string(control.size()) + " cfA001bench\n");
        WriteAll(fd, control.c_str(), control.size() + 1);
        ExpectZero(fd);
        Command(fd, "\003" + std::to_string(kJobSize) + " dfA001bench\n");
        std::vector<char> buffer(32768);
        for (;;) {
            const ssize_t n = read(file.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw BenchError(std::string("read: ") + std::strerror(errno));
            if (n == 0)
                break;
            WriteAll(fd, buffer.data(), static_cast<std::size_t>(n));
        }
        WriteAll(fd, "", 1);
        ExpectZero(fd);
    }
    return Finish(receiver, jobs++, start, Clock::now(), "32 KiB copy loop");
}

std::string Size()
{
    return std::to_string(kJobSize >> 20) + " MiB";
}

void B1()
{
    if (access(kSocketBackend.c_str(), X_OK) != 0)
        throw BenchError(kSocketBackend + " is missing (package cups)");
    DiscardReceiver receiver;
    PrintLine(FormatComparison(Compare("B1 raw_print vs CUPS socket backend, " + Size(), Unit::Seconds, kRounds,
                                       [&] { return RunRawPrint(receiver); },
                                       [&] { return RunSocketBackend(receiver); })));
}

void B2()
{
    {
        DiscardReceiver receiver;
        PrintLine(FormatComparison(Compare("B2 raw_print vs 8 KiB copy loop, " + Size(), Unit::Seconds, kRounds,
                                           [&] { return RunRawPrint(receiver); },
                                           [&] { return RunCopyLoop(receiver); })));
    }
    LpdReceiver receiver;
    std::size_t jobs = 0;
    PrintLine(FormatComparison(Compare("B2 lpr_print vs 32 KiB copy loop (RFC 1179), " + Size(), Unit::Seconds,
                                       kRounds, [&] { return RunLprPrint(receiver, jobs); },
                                       [&] { return RunLpdCopyLoop(receiver, jobs); })));
}

} // namespace

int main(int argc, char** argv)
{
    // Errors only: the prints' own progress lines would time the log, not the print.
    if (!InSandbox(argv[0]))
        return 2;
    InitializeLog("pellora-bench", LOG_ERR);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        WriteJobFile(kJobPath, kJobSize);
    } catch (const std::exception& e) {
        PrintLine(std::string("B1/B2 failed: ") + e.what());
        return 1;
    }
    const TemporaryFile job(kJobPath);
    return RunBenchmarks(argc, argv, {{"B1", B1}, {"B2", B2}});
}
