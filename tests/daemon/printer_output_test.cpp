// Raw TCP and line-printer output against in-process printers.
#include "pellorad/pellorad/Printing/PrinterOutput.h"

#include "Common/Log.h"
#include "tests/daemon/HeldJobsFixture.h"
#include "tests/daemon/PrinterJobs.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/printers/ScriptedLpdPeer.h"
#include "tests/support/testutil/SocketPair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::LpdAnswer;
using testsupport::LpdStep;
using testsupport::RawReceiver;
using testsupport::ScriptedLpdPeer;

using heldjobstest::RandomBytes;

// A private folder for the files of one test.
class PrinterOutputTest : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite, so it runs again for LprScriptTest, which inherits it.
    // Many tests compare captured stderr with exact log lines and rely on the log being ready
    // before their first print.
    static void SetUpTestSuite() { InitializeLog("printer_output_test", LOG_DEBUG); }

    void SetUp() override
    {
        // mkdtemp writes the generated name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char folder[] = "/var/tmp/printer-output-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test works without its
        // folder.
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the link, FIFO and
    // sparse file that some tests create here all go with the folder.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Returns the full path of the new file. The stream is a temporary that closes at the end of
    // its statement, so all bytes are in the file before a print can open it.
    std::string writeFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Records the reports and heartbeat of one print.
    struct Recorder {
        // The callbacks take this lock for every change, so they may come from another thread. The
        // tests read the fields without it, but only after the print call has returned.
        std::mutex mutex;
        // Kinds in order of arrival. The tests expect {0} for a delivered job, {0, 2} for a job
        // that fails after the connection was made, and {2} for one that never got a connection.
        std::vector<int> kinds;
        std::vector<std::string> reportedTickets;
        int heartbeatsStarted = 0;
        int heartbeatsStopped = 0;
        int interval = 0;
    };

    // The report callback holds a reference to the recorder, so the recorder must outlive the
    // block. It only writes down what it is given, with server, port and ticket joined into one
    // string that a test can compare.
    SendPrintingCommencedBlock blockFor(Recorder& r)
    {
        SendPrintingCommencedBlock block;
        block.serverAddress = "10.0.0.5";
        block.serverPort = 5000;
        block.ticketId = "T-42";
        block.kind = 0;
        block.report = [&r](const std::string& server, std::uint16_t port, const std::string& ticket, int kind) {
            std::lock_guard lock(r.mutex);
            r.kinds.push_back(kind);
            r.reportedTickets.push_back(server + ":" + std::to_string(port) + "/" + ticket);
        };
        return block;
    }

    // The default stall time of 30 s is long enough not to interfere with a printer that is
    // reading. Tests that expect a stall pass a short one such as 300 ms.
    PrinterOutputTimings timingsFor(Recorder& r, std::chrono::milliseconds stall = 30s)
    {
        PrinterOutputTimings timings;
        timings.connectTimeout = 10s;
        timings.stallTimeout = stall;
        // Starting returns the function that stops the heartbeat again. Counting both sides shows
        // whether a print that started it also stopped it, exactly once. The mutex is not
        // recursive, which works because the stop function is only returned here and not called
        // under the first lock.
        timings.startHeartbeat = [&r](const SendPrintingCommencedBlock& block, int interval) {
            std::lock_guard lock(r.mutex);
            EXPECT_EQ(block.ticketId, "T-42");
            ++r.heartbeatsStarted;
            r.interval = interval;
            return std::function<void()>([&r] {
                std::lock_guard stopLock(r.mutex);
                ++r.heartbeatsStopped;
            });
        };
        return timings;
    }

    std::string folder_;
};

// A local port that refuses connections: bound, never listening.
class RefusedPort {
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, so getsockname has to
    // follow bind to learn which one it was. Without a listen call, a connection attempt is
    // refused at once instead of waiting for a time-out.
    RefusedPort()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = std::to_string(ntohs(address.sin_port));
    }
    // The pointer belongs to port_ and is valid only as long as this object lives.
    const char* port() const { return port_.c_str(); }

private:
    // Holding the descriptor open keeps the port reserved, so no other listener can take it during
    // the test.
    platform::UniqueFd fd_;
    std::string port_;
};

// The complete good case: one report of kind 0, one heartbeat started and stopped, and the file's
// bytes unchanged on the other side.
TEST_F(PrinterOutputTest, RawPrintDeliversTenMebibytesByteIdentical)
{
    RawReceiver printer;
    const std::string data = RandomBytes(10 << 20, 1);
    const std::string path = writeFile("job", data);
    Recorder r;

    ASSERT_EQ(raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), blockFor(r), timingsFor(r)),
              kPrintDelivered);

    // The print can return while the receiver is still reading what the kernel has buffered, so
    // the bytes are compared only after the receiver has seen the connection close.
    ASSERT_TRUE(printer.waitForClosed(1, 30s));
    const auto received = printer.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print ten mebibytes of binary data.
    EXPECT_TRUE(received[0] == data);
    EXPECT_EQ(r.kinds, std::vector<int>{0});
    EXPECT_EQ(r.reportedTickets, std::vector<std::string>{"10.0.0.5:5000/T-42"});
    EXPECT_EQ(r.heartbeatsStarted, 1);
    EXPECT_EQ(r.heartbeatsStopped, 1);
    EXPECT_EQ(r.interval, 28);
}

// Without a starter of its own, a print ordered by the server runs the server
// heartbeat from the printer connection to its end; an offline print runs none.
TEST_F(PrinterOutputTest, RawPrintRunsTheServerHeartbeatOnlyWithAReportFunction)
{
    RawReceiver printer;
    const std::string path = writeFile("job", RandomBytes(64 << 10, 4));
    Recorder r;
    PrinterOutputTimings timings;
    timings.connectTimeout = 10s;

    testing::internal::CaptureStderr();
    const int ordered = raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), blockFor(r), timings);
    // The empty block has no report function, and that is the only thing that sets this call apart
    // from the one before it. Both write into the same capture.
    const int offline = raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), {}, timings);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ordered, kPrintDelivered);
    EXPECT_EQ(offline, kPrintDelivered);
    // Counts occurrences in the joint log of both prints. A count of exactly 1 therefore shows two
    // things: the ordered print ran a heartbeat and the offline print did not.
    auto count = [&log](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Initialising hearbeat timer."), 1u) << log;
    EXPECT_EQ(count("Stopping heartbeat timer."), 1u) << log;
    // find gives the first match, and the ordered print ran first, so this compares the two lines
    // of that print: the heartbeat has ended before the print is logged as finished.
    EXPECT_LT(log.find("Stopping heartbeat timer."), log.find("Raw print finished.")) << log;
    EXPECT_EQ(r.kinds, std::vector<int>{0});
}

// With no connection there is no kind 0 report and no heartbeat. The server hears only kind 2.
TEST_F(PrinterOutputTest, RawPrintToRefusedPortGivesFourAndReportsFailure)
{
    RefusedPort refused;
    const std::string path = writeFile("job", "data");
    Recorder r;

    // GoogleTest allows one stderr capture at a time, so each CaptureStderr needs its
    // GetCapturedStderr before another can begin.
    testing::internal::CaptureStderr();
    const int result = raw_print(printerjobs::RawJob(path, "127.0.0.1", refused.port()), blockFor(r), timingsFor(r));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, kPrintNotPrinted);
    EXPECT_NE(log.find("Print deferred - Can't contact printer: Connection refused."), std::string::npos) << log;
    EXPECT_NE(log.find("Raw print deferred."), std::string::npos) << log;
    EXPECT_EQ(r.kinds, std::vector<int>{2});
    EXPECT_EQ(r.heartbeatsStarted, 0);
}

// The job file can disappear before the print starts. An accepted count of zero shows that the
// file is opened before the printer is contacted, so a missing file does not cost the printer an
// empty job.
TEST_F(PrinterOutputTest, RawPrintOfMissingFileNeverContactsThePrinter)
{
    RawReceiver printer;
    const std::string path = folder_ + "/deleted-by-server";
    Recorder r;

    testing::internal::CaptureStderr();
    const int result =
        raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), blockFor(r), timingsFor(r));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, kPrintNotPrinted);
    EXPECT_NE(log.find("Print canceled - Can't open " + path + ": No such file or directory."), std::string::npos)
        << log;
    EXPECT_EQ(printer.acceptedCount(), 0u);
    EXPECT_EQ(r.kinds, std::vector<int>{2});
}

// The link points to a regular file, so it is the link itself that has to be refused, not its
// target. The FIFO has no writer: a plain blocking open for reading would hang here instead of
// failing. The folder covers something that opens but holds no job data.
TEST_F(PrinterOutputTest, RawPrintRefusesWhatIsNotARegularFile)
{
    RawReceiver printer;
    const std::string target = writeFile("secret", "not for the printer");
    const std::string link = folder_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = folder_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& path : {link, fifo, folder_}) {
        SendPrintingCommencedBlock none;
        EXPECT_EQ(raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), none), kPrintNotPrinted)
            << path;
    }
    EXPECT_EQ(printer.acceptedCount(), 0u);
}

// The host is a numeric loopback address, so the service name is the only part that can fail to
// resolve. The error has to surface as a print that did not happen, with the resolver's message in
// the log.
TEST_F(PrinterOutputTest, RawPrintWithUnknownServiceFailsAtResolve)
{
    const std::string path = writeFile("job", "data");
    SendPrintingCommencedBlock none;

    testing::internal::CaptureStderr();
    const int result = raw_print(printerjobs::RawJob(path, "127.0.0.1", "no-such-printer-service"), none);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, kPrintNotPrinted);
    EXPECT_NE(log.find("Getaddrinfo: "), std::string::npos) << log;
}

// A file with no bytes is still a job, unlike a missing one: the print connects, closes and counts
// as delivered. The expected list with one empty entry proves that a connection was made, since no
// connection would give an empty list.
TEST_F(PrinterOutputTest, RawPrintOfEmptyFileConnectsAndSendsNothing)
{
    RawReceiver printer;
    const std::string path = writeFile("empty", "");
    SendPrintingCommencedBlock none;

    EXPECT_EQ(raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), none), kPrintDelivered);
    ASSERT_TRUE(printer.waitForClosed(1, 10s));
    EXPECT_EQ(printer.received(), std::vector<std::string>{""});
}

// A daemon killed the moment it has marked a job printed must leave the printer a whole
// job, never a reset copy: the mark says no second print follows. The print runs in a
// child that dies right after the mark.
TEST_F(PrinterOutputTest, RawPrintThatDiesAtItsPrintedMarkLeavesTheJobWhole)
{
    RawReceiver printer;
    const std::string bytes = RandomBytes(20000, 7);
    const std::string path = writeFile("marked", bytes);
    const std::string mark = folder_ + "/.printed-marked";
    // fork copies only the calling thread, so the receiver keeps working in the parent while the
    // child prints.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on both paths. Returning would carry it into the rest of
    // the GoogleTest run, and a normal exit would run handlers and flush buffers copied from the
    // parent.
    if (child == 0) {
        PrinterOutputTimings timings;
        timings.printedMarkFrom = path;
        timings.printedMarkTo = mark;
        // Ends the process from inside raw_print, with no destructors run, so the kernel alone
        // closes the socket. What the printer gets then depends only on what was done before this
        // callback.
        timings.allSent = [] { _exit(0); };
        raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), {}, timings);
        // Reached only if raw_print returned without calling allSent. The parent tells this from
        // the good case by the exit status, 1 instead of 0.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the print never reached its mark";
    ASSERT_TRUE(printer.waitForClosed(1, 10s));
    // This takes completed() rather than received(), because the test is about how the connection
    // ended as well as about the bytes that arrived.
    const std::vector<std::string> whole = printer.completed();
    ASSERT_EQ(whole.size(), 1u) << "the printer saw the connection reset";
    EXPECT_TRUE(whole[0] == bytes);    EXPECT_TRUE(std::filesystem::exists(mark)) << "the job was not marked printed";
    // The job file's old name has to be gone once the mark exists, so the same job is not found
    // under both names.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PrinterOutputTest, RawPrintReachesAnIpv6Printer)
{
    std::unique_ptr<RawReceiver> printer;
    try {
        // The receiver's constructor throws when it cannot use the IPv6 loopback. A machine
        // without IPv6 then skips the test instead of failing it. The pointer lets the receiver be
        // created inside the try block and used after it.
        printer = std::make_unique<RawReceiver>("::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    const std::string data = RandomBytes(100000, 2);
    const std::string path = writeFile("job", data);
    SendPrintingCommencedBlock none;

    EXPECT_EQ(raw_print(printerjobs::RawJob(path, "::1", printer->portText()), none), kPrintDelivered);
    ASSERT_TRUE(printer->waitForClosed(1, 10s));
    EXPECT_TRUE(printer->received().at(0) == data);
}

// A printer that stops reading: the print fails after the stall time-out instead of
// hanging, and the heartbeat stops.
TEST_F(PrinterOutputTest, RawPrintToStalledPrinterFailsAfterStallTimeout)
{
    RawReceiver printer;
    // Held before the print starts, so nothing is read and the socket buffers must fill up.
    printer.hold();
    const std::string path = folder_ + "/big";
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 256 << 20), 0); // sparse: no memory, more than any socket buffer
        close(fd);
    }
    Recorder r;

    testing::internal::CaptureStderr();
    const int result =
        raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), blockFor(r), timingsFor(r, 300ms));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, kPrintNotPrinted);
    EXPECT_NE(log.find("Short write ("), std::string::npos) << log;
    // Kind 0 went out once the connection was made, and the failure is reported afterwards, so the
    // server receives both in this order.
    EXPECT_EQ(r.kinds, (std::vector<int>{0, 2}));
    EXPECT_EQ(r.heartbeatsStarted, 1);
    EXPECT_EQ(r.heartbeatsStopped, 1);
    // Reading again lets the receiver drain the buffered bytes and reach the end of the
    // connection. That it sees a close shows the failed print did not leave its socket open.
    printer.release();
    EXPECT_TRUE(printer.waitForClosed(1, 10s));
}

// The stall time-out counts time without progress, not the length of the print.
TEST_F(PrinterOutputTest, RawPrintWaitsForAPrinterThatResumesReading)
{
    RawReceiver printer;
    printer.hold();
    const std::string data = RandomBytes(16 << 20, 3);
    const std::string path = writeFile("job", data);
    SendPrintingCommencedBlock none;
    int result = -1;

    // The print needs a thread of its own because this thread has to release the printer while the
    // print is under way.
    std::thread print([&] { result = raw_print(printerjobs::RawJob(path, "127.0.0.1", printer.portText()), none); });
    // Waiting for the connection before the release makes sure that the print meets a printer that
    // is not yet reading.
    ASSERT_TRUE(printer.waitForAccepted(1, 10s));
    printer.release();
    // result is written by the other thread without a lock, so it may be read only after the join.
    print.join();

    EXPECT_EQ(result, kPrintDelivered);
    ASSERT_TRUE(printer.waitForClosed(1, 30s));
    EXPECT_TRUE(printer.received().at(0) == data);
}

// Each resolved address is tried in turn, each with a socket of its own family.
TEST_F(PrinterOutputTest, ConnectRetryTriesEveryAddressWithItsOwnFamily)
{
    std::unique_ptr<RawReceiver> v6;
    try {
        v6 = std::make_unique<RawReceiver>("::1");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    RawReceiver v4;
    RefusedPort refused;

    // The numeric flags keep name lookup out of the test. Fixing the socket type gives one entry
    // per address, not one for each type, so the caller can chain two results by hand.
    auto resolve = [](const char* host, const std::string& port) {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        EXPECT_EQ(getaddrinfo(host, port.c_str(), &hints, &found), 0);
        return found;
    };
    struct Case {
        const char* firstHost;
        std::string firstPort;
        const char* secondHost;
        std::string secondPort;
        RawReceiver* reached;
    } cases[] = {
        {"127.0.0.1", refused.port(), "::1", v6->portText(), v6.get()},
        {"::1", refused.port(), "127.0.0.1", v4.portText(), &v4},
    };
    // The two cases put the refusing address first in one family and the working one second in the
    // other, then swap them. Reusing the first socket for the second address would fail both ways.
    for (const Case& c : cases) {
        addrinfo* first = resolve(c.firstHost, c.firstPort);
        addrinfo* second = resolve(c.secondHost, c.secondPort);
        ASSERT_TRUE(first && second);
        // Joins the two separate results into one list, as if a single lookup had returned both
        // addresses.
        first->ai_next = second;
        const std::size_t before = c.reached->acceptedCount();

        int sock = -1;
        EXPECT_EQ(connect_retry(first, &sock, 5s), 0) << c.firstHost << " then " << c.secondHost;
        EXPECT_GE(sock, 0);
        // Data is later written with the expectation of a blocking socket, so a non-blocking mode
        // used for the timed connect must not remain. A failed fcntl returns -1, which has every
        // bit set, and so fails this check too.
        EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0) << "the socket is blocking again";
        EXPECT_TRUE(c.reached->waitForAccepted(before + 1, 10s));
        close(sock);
        // freeaddrinfo follows ai_next. Without this cut the first call would also free the second
        // entry, and the next line would free it again.
        first->ai_next = nullptr;
        freeaddrinfo(first);
        freeaddrinfo(second);
    }
}

TEST_F(PrinterOutputTest, ConnectRetryTimesOutOnAnAddressThatDoesNotAnswer)
{
    // A listener that never accepts: once its queue is full, new connections get no answer.
    testsupport::TcpListener silent = testsupport::ListenTcp("127.0.0.1", 0, 0);
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* address = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", std::to_string(silent.port).c_str(), &hints, &address), 0);

    // Keeps the successful connections open so that they go on filling the listener's queue.
    std::vector<platform::UniqueFd> queued;
    int lastError = 0;
    // Connects until one attempt fails and keeps its errno. The queue length is up to the kernel,
    // so the number of successes is not fixed. If all 16 attempts got through, lastError would
    // stay 0 and the check below would fail.
    for (int i = 0; i < 16 && lastError == 0; ++i) {
        int sock = -1;
        if (connect_retry(address, &sock, 200ms) == 0)
            queued.emplace_back(sock);
        else
            lastError = errno;
    }
    freeaddrinfo(address);
    EXPECT_EQ(lastError, ETIMEDOUT);
}

// The printer's answer byte is the result; a printer that closes or stays silent never
// counts as having accepted.
TEST_F(PrinterOutputTest, LpdCommandReturnsTheAnswerByteAndFailsWithoutOne)
{
    enum class Peer { Accepts, Refuses, Closes, Silent };
    struct Case {
        Peer peer;
        int expected; // -2: any failure
    } cases[] = {{Peer::Accepts, 0}, {Peer::Refuses, 5}, {Peer::Closes, -2}, {Peer::Silent, -2}};
    for (const Case& c : cases) {
        testutil::SocketPair pair;
        platform::UniqueFd client = std::move(pair.ours);
        platform::UniqueFd printer = std::move(pair.peer);
        if (c.peer == Peer::Accepts || c.peer == Peer::Refuses) {
            const char answer = c.peer == Peer::Accepts ? 0 : 5;
            // The answer is written before the command is sent and waits in the socket buffer, so
            // the test needs no second thread to play the printer.
            ASSERT_EQ(write(printer.get(), &answer, 1), 1);
        }
        if (c.peer == Peer::Closes)
            printer.reset();

        // The 200 ms limit is what ends the silent case. The peer stays open there but never
        // writes, so a read without a limit would not return.
        const int result = lpd_command(client.get(), 200ms, "\002%s\n", "lp1");

        if (c.expected == -2)
            EXPECT_NE(result, 0) << static_cast<int>(c.peer);
        else
            EXPECT_EQ(result, c.expected) << static_cast<int>(c.peer);
        // The closed case has already given up its end. For the others the command is the byte 2,
        // then "lp1", then a newline: 5 bytes. The array is zeroed, so what was read is also a
        // terminated string.
        if (printer) {
            char command[16] = {};
            EXPECT_EQ(read(printer.get(), command, sizeof command), 5);
            EXPECT_STREQ(command, "\002lp1\n");
        }
    }
}

// --- line-printer client against a scripted peer ---

struct LpdCase {
    // Becomes the last part of the test's name, so it must be unique and use only letters, digits
    // and underscores.
    const char* name;
    // Steps that are not listed are accepted: the entry with an empty script expects a delivered
    // job.
    std::map<LpdStep, LpdAnswer> script;
    int result;
    const char* logLine; // must appear in the log, or nullptr
    const char* absentLine; // must not appear, or nullptr
};

// GoogleTest finds this through the argument type and shows the name in its messages. Without it,
// it would print the raw bytes of the struct.
void PrintTo(const LpdCase& c, std::ostream* out)
{
    *out << c.name;
}

class LprScriptTest : public PrinterOutputTest, public ::testing::WithParamInterface<LpdCase> {};

TEST_P(LprScriptTest, AnswersDecideTheResult)
{
    const LpdCase& c = GetParam();
    ScriptedLpdPeer printer(c.script);
    const std::string data = RandomBytes(70000, 4);
    const std::string path = writeFile("job", data);
    Recorder r;

    testing::internal::CaptureStderr();
    // The short stall time applies to the peers that hang, so those cases end after about 300 ms
    // of silence.
    const int result = lpr_print(printerjobs::LprJob(path, "lp1", "127.0.0.1", printer.portText(), "alice", "doc.pdf"),
                                 blockFor(r), timingsFor(r, 300ms));
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.result);
    if (c.logLine) {
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    }
    // The absent line tells similar failures apart. A refusal must not be logged as a printer that
    // did not respond, and a step after the refused one, such as "Sending data file.", must not
    // have begun.
    if (c.absentLine) {
        EXPECT_EQ(log.find(c.absentLine), std::string::npos) << log;
    }
    // The scripted trouble comes after the connection, so even failing cases report kind 0 first
    // and start the heartbeat. Kind 2 follows only when the job was not delivered.
    const std::vector<int> kinds = c.result == kPrintDelivered ? std::vector<int>{0} : std::vector<int>{0, 2};
    EXPECT_EQ(r.kinds, kinds);
    EXPECT_EQ(r.heartbeatsStarted, 1);
    EXPECT_EQ(r.heartbeatsStopped, 1);
    if (c.result == kPrintDelivered) {
        ASSERT_TRUE(printer.waitForJobs(1, 10s));
        EXPECT_TRUE(printer.jobs().at(0).dataFile == data);
    } else {
        EXPECT_NE(log.find("LPR print deferred."), std::string::npos) << log;
    }
}

// The entries follow the order of the exchange: receive job, control file header, control file,
// data file header, data file. A close at any step before the last means that the printer cannot
// have the whole job, so it counts as not printed.
INSTANTIATE_TEST_SUITE_P(
    Lpd, LprScriptTest,
    ::testing::Values(
        LpdCase{"AllAccepted", {}, kPrintDelivered, "LPR print finished.", "did not respond"},
        LpdCase{"ReceiveJobRefused", {{LpdStep::ReceiveJob, LpdAnswer::Byte(1)}}, kPrintNotPrinted, nullptr,
                "respond"},
        LpdCase{"ClosedAfterReceiveJob", {{LpdStep::ReceiveJob, LpdAnswer::Close()}}, kPrintNotPrinted,
                "Printer did not respond.", nullptr},
        LpdCase{"SilentAfterReceiveJob", {{LpdStep::ReceiveJob, LpdAnswer::Hang()}}, kPrintNotPrinted,
                "Printer did not respond.", nullptr},
        LpdCase{"ControlHeaderRefused", {{LpdStep::ControlFileHeader, LpdAnswer::Byte(1)}}, kPrintNotPrinted,
                nullptr, "Control file sent"},
        LpdCase{"ClosedAfterControlHeader", {{LpdStep::ControlFileHeader, LpdAnswer::Close()}}, kPrintNotPrinted,
                "Printer did not respond.", nullptr},
        LpdCase{"ControlFileRefused", {{LpdStep::ControlFile, LpdAnswer::Byte(3)}}, kPrintNotPrinted,
                "Remote host did not accept control file (3).", nullptr},
        LpdCase{"ClosedAfterControlFile", {{LpdStep::ControlFile, LpdAnswer::Close()}}, kPrintNotPrinted,
                "The printer did not respond.", nullptr},
        LpdCase{"DataHeaderRefused", {{LpdStep::DataFileHeader, LpdAnswer::Byte(1)}}, kPrintNotPrinted, nullptr,
                "Sending data file."},
        LpdCase{"DataFileRefused", {{LpdStep::DataFile, LpdAnswer::Byte(2)}}, kPrintNotPrinted,
                "Remote host did not accept data file (2).", nullptr},
        // A printer that closes after taking the whole job has it.
        LpdCase{"ClosedAfterDataFile", {{LpdStep::DataFile, LpdAnswer::Close()}}, kPrintDelivered,
                "The printer did not respond.", nullptr},
        // Silence leaves open whether it has it: not counted as printed.
        LpdCase{"SilentAfterDataFile", {{LpdStep::DataFile, LpdAnswer::Hang()}}, kPrintNotPrinted,
                "The printer did not respond.", nullptr}),
    [](const ::testing::TestParamInfo<LpdCase>& info) { return std::string(info.param.name); });

// gethostname may leave out the terminator when it cuts a long name. The array has one byte more
// than the call is told about, and that byte stays zero.
std::string HostName()
{
    char host[257] = {};
    gethostname(host, 256);
    return host;
}

// The control file and the commands as a line-printer daemon sees them.
TEST_F(PrinterOutputTest, LprPrintSendsExactControlAndDataFiles)
{
    ScriptedLpdPeer printer;
    // 102,407 bytes: three full chunks of 32,768 and a last one of 4,103, so a short final chunk
    // is covered as well.
    const std::string data = RandomBytes(100 * 1024 + 7, 5); // several 32 KiB chunks
    const std::string path = writeFile("job", data);
    SendPrintingCommencedBlock none;

    ASSERT_EQ(
        lpr_print(printerjobs::LprJob(path, "lp1", "127.0.0.1", printer.portText(), "alice", "Quarterly report.pdf"),
                  none),
        kPrintDelivered);
    ASSERT_TRUE(printer.waitForJobs(1, 10s));
    const testsupport::LpdJob job = printer.jobs().at(0);

    EXPECT_EQ(job.command, "\002lp1\n");
    EXPECT_EQ(job.queue, "lp1");
    // The name is "cfA", three digits and at most 15 characters of the host name. A 5-character
    // host gives 11 characters in all, a 20-character host gives 21.
    ASSERT_EQ(job.controlFileName.size(), 6 + std::min<std::size_t>(HostName().size(), 15));
    // The job number is not known beforehand, so it is taken from the control file name. The data
    // file name, the control file's contents and both subcommands must then carry the same number.
    const std::string number = job.controlFileName.substr(3, 3);
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
    const std::string host15 = HostName().substr(0, 15);
    EXPECT_EQ(job.controlFileName, "cfA" + number + host15);
    EXPECT_EQ(job.dataFileName, "dfA" + number + host15);
    // The host name is cut at two different lengths: 31 characters in the H line and 15 inside the
    // file names. The order of the lines is part of the comparison.
    const std::string expected = "H" + HostName().substr(0, 31) + "\n" + "Palice\n" + "JQuarterly report.pdf\n"
        + "ldfA" + number + host15 + "\n" + "UdfA" + number + host15 + "\n" + "NQuarterly report.pdf\n";
    EXPECT_EQ(job.controlFile, expected);
    EXPECT_TRUE(job.controlFileTerminated);
    ASSERT_EQ(job.subcommands.size(), 2u);
    // The announced size is that of the contents alone. The control file is announced first and
    // the data file second, each under its own leading byte.
    EXPECT_EQ(job.subcommands[0], "\002" + std::to_string(expected.size()) + " cfA" + number + host15 + "\n");
    EXPECT_EQ(job.subcommands[1], "\003" + std::to_string(data.size()) + " dfA" + number + host15 + "\n");
    EXPECT_TRUE(job.dataFile == data);
    EXPECT_TRUE(job.dataFileTerminated);
}

TEST_F(PrinterOutputTest, LprPrintJobsInARowCarryDifferentJobNumbers)
{
    ScriptedLpdPeer printer;
    const std::string path = writeFile("job", "page");
    SendPrintingCommencedBlock none;

    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(lpr_print(printerjobs::LprJob(path, "lp1", "127.0.0.1", printer.portText(), "alice", "doc"), none),
                  kPrintDelivered);
    ASSERT_TRUE(printer.waitForJobs(2, 10s));
    const auto jobs = printer.jobs();
    const int first = std::atoi(jobs[0].controlFileName.substr(3, 3).c_str());
    const int second = std::atoi(jobs[1].controlFileName.substr(3, 3).c_str());
    // The number has three digits and wraps around: 41 is followed by 42, and 999 by 0.
    EXPECT_EQ(second, (first + 1) % 1000);
    // Both jobs come from the same host, so the number is the only part of the names that can
    // differ. Equal names could make a queue mix up two waiting jobs.
    EXPECT_NE(jobs[0].dataFileName, jobs[1].dataFileName);
}

// Both commands and control file lines end at a newline, so one inside a name would start a line
// of its own: "bob\nPmallory" would add a second user line. The newline and the byte 0x7f each
// become an underscore, and the rest of the name stays.
TEST_F(PrinterOutputTest, LprPrintKeepsControlBytesOutOfCommandsAndControlFile)
{
    ScriptedLpdPeer printer;
    const std::string path = writeFile("job", "page");
    SendPrintingCommencedBlock none;

    ASSERT_EQ(lpr_print(printerjobs::LprJob(path, "lp\n1", "127.0.0.1", printer.portText(), "bob\nPmallory",
                                            "a\nHevil\x7f.pdf"),
                        none),
              kPrintDelivered);
    ASSERT_TRUE(printer.waitForJobs(1, 10s));
    const testsupport::LpdJob job = printer.jobs().at(0);

    EXPECT_EQ(job.command, "\002lp_1\n");
    std::vector<std::string> lines;
    std::istringstream in(job.controlFile);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Six lines is the count for an ordinary job. A newline that got through would raise it, and
    // the fixed indexes below would point at other lines.
    ASSERT_EQ(lines.size(), 6u) << job.controlFile;
    EXPECT_EQ(lines[1], "Pbob_Pmallory");
    EXPECT_EQ(lines[2], "Ja_Hevil_.pdf");
    EXPECT_EQ(lines[5], "Na_Hevil_.pdf");
}

TEST_F(PrinterOutputTest, LprPrintOfEmptyFileAnnouncesSizeZero)
{
    ScriptedLpdPeer printer;
    const std::string path = writeFile("empty", "");
    SendPrintingCommencedBlock none;

    ASSERT_EQ(lpr_print(printerjobs::LprJob(path, "lp1", "127.0.0.1", printer.portText(), "alice", "doc"), none),
              kPrintDelivered);
    ASSERT_TRUE(printer.waitForJobs(1, 10s));
    const testsupport::LpdJob job = printer.jobs().at(0);
    ASSERT_EQ(job.subcommands.size(), 2u);
    // An octal escape takes at most three digits, so this literal is the byte 3 followed by the
    // character 0, a space and "dfA": six bytes, with 0 as the announced size.
    EXPECT_EQ(job.subcommands[1].substr(0, 6), "\0030 dfA");
    EXPECT_EQ(job.dataFile, "");
    EXPECT_TRUE(job.dataFileTerminated);
}

// As with a raw print, a refused connection ends the job before any exchange with the printer: no
// kind 0 report, no heartbeat, only the failure report.
TEST_F(PrinterOutputTest, LprPrintToRefusedPortGivesFour)
{
    RefusedPort refused;
    const std::string path = writeFile("job", "page");
    Recorder r;

    EXPECT_EQ(lpr_print(printerjobs::LprJob(path, "lp1", "127.0.0.1", refused.port(), "alice", "doc"), blockFor(r),
                        timingsFor(r)),
              kPrintNotPrinted);
    EXPECT_EQ(r.kinds, std::vector<int>{2});
    EXPECT_EQ(r.heartbeatsStarted, 0);
}

} // namespace
