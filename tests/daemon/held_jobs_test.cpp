// Held print jobs against real parts: the test TQP server, raw and line-printer
// receivers, the print-log database, the push listener's dispatch and the protocol
// library's hand-over halves. Hold timers run on a virtual clock.
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/Clock.h"
#include "Platform/GlobalQueue.h"
#include "Platform/RunLoop.h"
#include "tests/daemon/HeldJobsFixture.h"
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"
#include "pellorad/pellorad/HeldJobs/JobHistory.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/ServerPushes/ServerListener.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/printers/ScriptedLpdPeer.h"
#include "tests/support/tqpserver/HandoverHandlers.h"
#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "tests/support/testutil/BlockedThread.h"
#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/daemon/ServerArrivals.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using heldjobstest::PrintLogRows;
using heldjobstest::RandomBytes;
using heldjobstest::ReadFile;
using heldjobstest::SettlePrintLog;
using testutil::IsSpoolName;
using testsupport::RawReceiver;

// Held jobs carry this as their printer id and the server's orders name it too. It is also the
// last part of the stored keys "Ip_", "Port_" and "lprQueueName_" that an order updates.
constexpr const char* kQueue = "queue-1";

// What ServerPrint uses of a held job: alice's document on the printer at 127.0.0.1.
ThirdRedundancyPrintContext PrintedJob(const std::string& name, const std::string& printerPort,
                                       const std::string& lprQueueName, const std::wstring& documentName)
{
    ThirdRedundancyPrintContext job;
    job.spoolFileName = name;
    job.printerAddress = "127.0.0.1";
    job.printerPort = printerPort;
    job.userName = L"alice";
    job.lprQueueName = lprQueueName;
    job.documentName = documentName;
    return job;
}

// Runs the handler for the first connection that reaches a listener of the
// protocol library; the listener is shut down when the object goes.
class OneConnection {
public:
    // Port 0 lets the system choose a free port, which port() reports. The constructor listens
    // before it starts the thread, so a peer can connect as soon as the object exists.
    explicit OneConnection(std::function<void(trans::CTQPCommClass&)> handle)
        : listener_("127.0.0.1", 0, "")
    {
        // EXPECT and not ASSERT, because the fatal form returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(listener_.listen());
        thread_ = std::thread([this, handle = std::move(handle)] {
            // A null connection means that the listener ended without a peer; the handler is then
            // not run.
            if (std::unique_ptr<trans::CTQPCommClass> connection = listener_.getConnection())
                handle(*connection);
        });
    }
    // A connection that never came does not hold the test up.
    ~OneConnection()
    {
        // The shutdown comes before the join: a thread still waiting in getConnection would
        // otherwise keep the destructor waiting too.
        listener_.shutdownListener();
        finish();
    }
    // Tests call this to know that the handler has run to its end, after which what it wrote can
    // be read. The destructor calls it again, so a thread already joined is passed over.
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t port() const { return listener_.getBoundPort(); }

private:
    // Declared before the thread, so it is built first and destroyed last; the thread uses it
    // through this.
    trans::CTQPListener listener_;
    std::thread thread_;
};

class HeldJobsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeLog("held_jobs_test", LOG_DEBUG); }

    void SetUp() override
    {
        // The server has to run before it is configured, since its port is known from then on. The
        // held jobs are set up last, against that configuration.
        server_.start();
        heldjobstest::ConfigureServer(server_.port());
        ASSERT_EQ(PendingPrintoutsInitialise(Settings(30s)), 0);
    }

    void TearDown() override
    {
        // Prints still queued use the held-job state, so they finish before it is torn down. The
        // print log is settled last, when nothing can add rows any more.
        EXPECT_TRUE(prints_.waitIdle(60s));
        PendingPrintoutTerminate();
        SettlePrintLog();
    }

    // Offline prints run on the timer thread, so advancing the clock returns once
    // they are done.
    HeldJobSettings Settings(std::chrono::milliseconds stallTimeout)
    {
        HeldJobSettings settings;
        // The settings point into the fixture, and so does the print queue below. TearDown ends
        // the held jobs before these members are destroyed.
        settings.clock = &clock_;
        settings.runOfflinePrint = [](std::function<void()> print) { print(); };
        settings.printQueue = &prints_;
        settings.printTimings.connectTimeout = 10s;
        settings.printTimings.stallTimeout = stallTimeout;
        return settings;
    }

    // What spool done does for a job the server knows: both key directions, then the hold.
    std::string Hold(const std::string& bytes, const std::string& ticket, double delaySeconds,
                     const std::string& printerPort)
    {
        const std::string name = heldjobstest::WriteSpoolFile(bytes);
        PelloraWriteKeyValue(name.c_str(), ticket.c_str());
        PelloraWriteKeyValue(ticket.c_str(), name.c_str());
        // The job is held after both keys are stored, so that it can be found by ticket and by
        // file name when its timer or an order comes.
        AddThirdRedundancy(Job(name, printerPort, ticket, 2, bytes.size()), delaySeconds);
        return name;
    }

    // A job of alice's "Report.pdf" on the test queue.
    static ThirdRedundancyPrintContext Job(const std::string& name, const std::string& printerPort,
                                           const std::string& ticket, std::int32_t pages, std::size_t size)
    {
        ThirdRedundancyPrintContext job;
        job.spoolFileName = name;
        job.printerAddress = "127.0.0.1";
        job.printerPort = printerPort;
        job.userName = L"alice";
        job.lprQueueName = "lp";
        job.documentName = L"Report.pdf";
        job.printerId = kQueue;
        job.driverId = "driver-1";
        job.configId = "config-1";
        job.ticketId = ticket;
        job.pages = pages;
        // The largest job here is 32 MiB, well inside 32 bits.
        job.size = static_cast<std::int32_t>(size);
        job.paper = 9;
        job.duplex = 0;
        job.colour = 1;
        // Real time, although the hold itself runs on the virtual clock.
        job.timeCreated = std::time(nullptr);
        return job;
    }

    std::string Hold(const std::string& bytes, const std::string& ticket, double delaySeconds)
    {
        return Hold(bytes, ticket, delaySeconds, printer_.portText());
    }

    // Orders the print as the server would and returns once the print queue is empty, so callers
    // can check results at once. The port goes into the order and may differ from the one the job
    // was held with.
    void Release(const std::string& ticket, const std::string& printerPort)
    {
        ServerPrintCommence(heldjobstest::PrintOrder(ticket, kQueue, printerPort));
        EXPECT_TRUE(prints_.waitIdle(60s));
    }

    void Release(const std::string& ticket) { Release(ticket, printer_.portText()); }

    // The results of "printing commenced" (as sent: 0 connected, 2 failed, 8 already
    // printed) and the number of "printing finished" reports, once all arrived.
    std::vector<int> Commenced()
    {
        // Waits until the server's arrivals have settled and collects both kinds of report from
        // the same snapshot. It also fills finished_, so a test has to call this before it looks
        // there.
        std::vector<int> results;
        const auto arrivals = facadetest::SettledArrivals(server_);
        for (const auto& c :
             facadetest::ValuesOf<tqpserver::PrintingCommencedArrival>(arrivals, tqpserver::kCmdPrintingCommenced))
            results.push_back(c.result);
        finished_ = facadetest::ValuesOf<tqpserver::PrintingFinishedArrival>(arrivals,
                                                                             tqpserver::kCmdPrintingFinished);
        return results;
    }

    // Empty until Commenced() has run; each call replaces it.
    std::vector<tqpserver::PrintingFinishedArrival> finished_;
    platform::VirtualClock clock_;
    tqpserver::TestServer server_;
    RawReceiver printer_;
    platform::GlobalQueue prints_;
};

TEST_F(HeldJobsTest, SilentServerJobPrintsOfflineOnceIsLoggedAndUploaded)
{
    const std::string bytes = RandomBytes(200000, 1);
    const std::string name = Hold(bytes, "ticket-1", 30);

    // One second short of the hold: the job must still be counted and the printer untouched.
    clock_.advance(29s);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
    EXPECT_EQ(PendingPrintoutCount(), 1u);

    clock_.advance(1s);
    // The printer has the whole job once the connection is closed; looking earlier could show a
    // part of it.
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    EXPECT_EQ(PelloraGetValueForKey(name.c_str()), "");
    EXPECT_EQ(PendingPrintoutCount(), 0u);
    // A printed job leaves nothing behind in the spool folder.
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name)));
    // Far past the hold, to show that the timer fires once and does not repeat.
    clock_.advance(10min);
    EXPECT_EQ(printer_.acceptedCount(), 1u);

    // Log rows are written apart from the print, so they are settled before they are read.
    SettlePrintLog();
    auto rows = PrintLogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ticketId, "ticket-1");
    EXPECT_EQ(rows[0].username, "alice");
    EXPECT_EQ(rows[0].printerId, kQueue);
    EXPECT_EQ(rows[0].size, static_cast<long long>(bytes.size()));
    // Job type 0 marks an offline print that succeeded; a failed one is logged as 4, as other
    // tests here show.
    EXPECT_EQ(rows[0].jobType, 0);
    // No client of the user is connected: the MAC address stands in for the domain.
    EXPECT_EQ(rows[0].domain, MacAddress());

    // Rows leave the database once the server has taken them. The second settling lets that
    // removal finish before the table is checked for being empty.
    UploadThirdRedundancyPrintLog();
    SettlePrintLog();
    const auto uploads = facadetest::ValuesOf<tqpserver::PrintLogsArrival>(facadetest::SettledArrivals(server_),
                                                                           tqpserver::kCmdPrintLogs);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].jobs->size(), 1u);
    EXPECT_EQ(uploads[0].jobs->front().ticketId, "ticket-1");
    EXPECT_TRUE(PrintLogRows().empty());

    // The server's order comes too late: it learns that the job printed.
    Release("ticket-1");
    // The job's keys went when it printed offline, so the order finds nothing to print and is
    // answered with 8.
    EXPECT_EQ(Commenced(), std::vector<int>{8});
    EXPECT_EQ(printer_.acceptedCount(), 1u);
}

TEST_F(HeldJobsTest, OfflinePrintRunsOnTheMainRunLoopAfterAShortHold)
{
    testutil::LoopThread mainLoop;
    SetMainRunLoop(&mainLoop.loop());
    // SetUp started the held jobs with the virtual clock. They are ended here and started again
    // with neither clock nor print runner set, so that the defaults are what is tested.
    PendingPrintoutTerminate();
    HeldJobSettings settings;
    settings.printQueue = &prints_;
    ASSERT_EQ(PendingPrintoutsInitialise(settings), 0);

    const std::string bytes = RandomBytes(100000, 11);
    // A fifth of a second of real time, as no virtual clock is set here.
    const std::string name = Hold(bytes, "ticket-20", 0.2);
    EXPECT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    // The printer can see the connection close while the print is still tidying up on the loop. An
    // empty task queued behind it returns after that work, so the key can be checked.
    EXPECT_TRUE(mainLoop.loop().invokeAndWait([] {}));
    EXPECT_EQ(PelloraGetValueForKey(name.c_str()), "");

    // The held jobs end first, while the loop they print on still runs; then the loop stops and
    // its pointer is cleared. Starting again afterwards gives TearDown something to terminate.
    PendingPrintoutTerminate();
    mainLoop.stop();
    SetMainRunLoop(nullptr);
    ASSERT_EQ(PendingPrintoutsInitialise(Settings(30s)), 0);
    SettlePrintLog();
    EXPECT_EQ(PrintLogRows().size(), 1u);
}

TEST_F(HeldJobsTest, ServerReleasePrintsOnceWithProgressReports)
{
    const std::string bytes = RandomBytes(300000, 2);
    const std::string name = Hold(bytes, "ticket-2", 30);

    Release("ticket-2");
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    // This call also fills finished_, which the next checks read.
    EXPECT_EQ(Commenced(), std::vector<int>{0});
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name)));
    EXPECT_EQ(finished_[0].ticketId, "ticket-2");
    // Here 4 is the result sent for a print that went well. It has nothing to do with job type 4
    // in the print log, which marks a failed offline print.
    EXPECT_EQ(finished_[0].result, 4);
    EXPECT_EQ(finished_[0].value, 0);

    // The printer of the order is the queue's printer from now on.
    EXPECT_EQ(PelloraGetValueForKey("Ip_queue-1"), "127.0.0.1");
    // An order stores its printer's address, port and line-printer queue for the queue it names.
    EXPECT_EQ(PelloraGetValueForKey("Port_queue-1"), printer_.portText());
    EXPECT_EQ(PelloraGetValueForKey("lprQueueName_queue-1"), "lp");

    EXPECT_EQ(PendingPrintoutCount(), 0u);
    // The 30 s hold would have run out long ago, so a single connection shows that the order also
    // took the job out of the timer's hands.
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 1u);
    SettlePrintLog();
    // A print that the server ordered gets no row: the log is for jobs printed without it.
    EXPECT_TRUE(PrintLogRows().empty());
}

// A server that releases at once can order the print before the spool-done handler
// has held the job: the late hold must neither print nor log the job again.
TEST_F(HeldJobsTest, ReleaseBeforeTheHoldPrintsOnceAndTheLateHoldIsDropped)
{
    const std::string bytes = RandomBytes(40000, 21);
    // The file and its two keys exist, but the job is not held yet. That is enough for an order to
    // find and print it.
    const std::string name = heldjobstest::WriteSpoolFile(bytes);
    PelloraWriteKeyValue(name.c_str(), "ticket-early");
    PelloraWriteKeyValue("ticket-early", name.c_str());

    Release("ticket-early");
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});

    // The same ticket and file come in after the print. The hold must notice that the job is done,
    // or the timer would try it again after 30 s.
    AddThirdRedundancy(Job(name, printer_.portText(), "ticket-early", 1, bytes.size()), 30);
    EXPECT_EQ(PendingPrintoutCount(), 0u);
    clock_.advance(10min);
    EXPECT_EQ(printer_.acceptedCount(), 1u);
    SettlePrintLog();
    EXPECT_TRUE(PrintLogRows().empty());
}

TEST_F(HeldJobsTest, ReleaseToAnUnreachablePrinterReportsTheFailure)
{
    facadetest::RefusedPort refused;
    Hold("data", "ticket-3", 30);
    // The job was held for the working printer, yet the order's port decides where it goes, so the
    // connection is refused.
    Release("ticket-3", std::to_string(refused.port()));
    EXPECT_EQ(Commenced(), std::vector<int>{2});
    // No "finished" report follows a print that never got a connection.
    EXPECT_TRUE(finished_.empty());
    // The order's printer is stored even when the print to it fails.
    EXPECT_EQ(PelloraGetValueForKey("Port_queue-1"), std::to_string(refused.port()));
}

TEST_F(HeldJobsTest, ReleaseOfAnUnknownTicketIsReportedAlreadyPrinted)
{
    Release("ticket-unknown");
    // With no key for the ticket, a job never seen looks the same as one printed and cleared away,
    // and both are answered with 8.
    EXPECT_EQ(Commenced(), std::vector<int>{8});
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

TEST_F(HeldJobsTest, FailedOfflinePrintIsLoggedAndTheServerCanStillOrderIt)
{
    facadetest::RefusedPort refused;
    const std::string bytes = RandomBytes(5000, 3);
    // A delay of 0 makes the job due at once.
    const std::string name = Hold(bytes, "ticket-4", 0, std::to_string(refused.port()));
    // Runs what is already due without moving the time on.
    clock_.settle();

    SettlePrintLog();
    auto rows = PrintLogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].jobType, 4);
    // A failed offline print keeps the key and the file, which is what lets the later order print
    // the job.
    EXPECT_EQ(PelloraGetValueForKey(name.c_str()), "ticket-4");
    EXPECT_EQ(ReadFile(SpoolFilePath(name)), bytes);

    // The order names the working printer in place of the refused port that the job was held with.
    Release("ticket-4");
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    EXPECT_EQ(Commenced(), std::vector<int>{0});
}

TEST_F(HeldJobsTest, DeleteRemovesTheSpoolFileAndTheLaterOfflinePrintFails)
{
    const std::string name = Hold("data", "ticket-5", 30);
    // The result is 1 when a spool file was removed. The second call below finds none and gives 0.
    EXPECT_EQ(ServerDeleteJob("ticket-5"), 1);
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name)));
    EXPECT_TRUE(JobHistory::getInstance().isDeleted("ticket-5"));
    EXPECT_EQ(ServerDeleteJob("ticket-5"), 0);

    // Deleting does not cancel the hold. The timer still fires at 30 s, finds no file, and the
    // attempt is logged as a failed print.
    clock_.advance(30s);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
    SettlePrintLog();
    const auto rows = PrintLogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].jobType, 4);
}

TEST_F(HeldJobsTest, DeleteRemovesNothingOutsideTheSpoolFolder)
{
    const std::string victim = "/var/pellora/victim";
    { std::ofstream(victim) << "keep"; }
    // Resolved from the spool folder, this name leads to the victim file: two steps up, then down
    // into the other folder. Without a check of the name the delete would remove it.
    PelloraWriteKeyValue("ticket-6", "../../pellora/victim");

    EXPECT_EQ(ServerDeleteJob("ticket-6"), 0);
    EXPECT_TRUE(std::filesystem::exists(victim));
    EXPECT_EQ(ServerDeleteJob(""), 0);
    EXPECT_EQ(ServerDeleteJob("ticket-never-seen"), 0);
    // A ticket is remembered as deleted even when there was no file to remove and the call
    // returned 0.
    EXPECT_TRUE(JobHistory::getInstance().isDeleted("ticket-never-seen"));
}

TEST_F(HeldJobsTest, TimeEstimateMovesTheOfflinePrint)
{
    Hold("data", "ticket-7", 30);
    clock_.advance(10s);
    // The estimate counts from now and not from the start of the hold: given at 10 s, it moves the
    // print to 130 s. The steps below stop at 129 s and then reach it.
    ServerAdjustThirdRedundancy("ticket-7", 120);
    // An estimate for a ticket that is not held must leave the held job's timer alone.
    ServerAdjustThirdRedundancy("ticket-unknown", 1);

    clock_.advance(119s);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
    clock_.advance(1s);
    EXPECT_TRUE(printer_.waitForClosed(1, 10s));
    // The old deadline of 30 s and the new one are both past, yet the job printed once.
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 1u);
}

TEST_F(HeldJobsTest, TimeEstimateOfZeroLeavesTheJobToTheServer)
{
    const std::string bytes = RandomBytes(4000, 4);
    Hold(bytes, "ticket-8", 30);
    // Zero stops the timer but keeps the job in the set, where an order can still find it.
    ServerAdjustThirdRedundancy("ticket-8", 0);
    clock_.advance(1h);
    // A stopped timer stays stopped.
    ServerAdjustThirdRedundancy("ticket-8", 60);
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
    // Still held after two hours of virtual time with no timer running.
    EXPECT_EQ(PendingPrintoutCount(), 1u);

    Release("ticket-8");
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    EXPECT_EQ(PendingPrintoutCount(), 0u);
}

TEST_F(HeldJobsTest, HandoverTakesTheJobOutOfTheSet)
{
    const std::string name = Hold("data", "ticket-9", 30);

    // Marker values: they show that a lookup which finds nothing leaves the output parameters as
    // they were.
    std::wstring user = L"unchanged";
    std::wstring document = L"unchanged";
    std::string path = "unchanged";
    ServerHandoverParamsFromTicketId("ticket-other", user, document, path);
    EXPECT_EQ(user, L"unchanged");
    EXPECT_EQ(path, "unchanged");

    // More than a lookup: it takes the job out of the held set, which also ends its offline print.
    ServerHandoverParamsFromTicketId("ticket-9", user, document, path);
    EXPECT_EQ(user, L"alice");
    EXPECT_EQ(document, L"Report.pdf");
    // The caller gets the full path, not the bare spool name that the store keeps.
    EXPECT_EQ(path, "/var/spool/pellora/" + name);
    EXPECT_EQ(PendingPrintoutCount(), 0u);
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

TEST_F(HeldJobsTest, HandoverOrderSendsTheJobToTheHandoverPoint)
{
    const std::string bytes = RandomBytes(150000, 5);
    const std::string name = Hold(bytes, "ticket-10", 30);

    // The hand-over point: the protocol library's receiving half.
    const std::string received = "/var/tmp/handed-over";
    // Written on the hand-over point's thread and read after point.finish() has joined it.
    std::string receivedTicket;
    std::wstring receivedUser;
    int receiveResult = -1;
    OneConnection point([&](trans::CTQPCommClass& connection) {
        unsigned int size = 0;
        if (connection.getHandOverTicketFileRequest(receivedTicket, size) == 0)
            receiveResult = connection.getHandOverTicketFile(true, A2W(received.c_str()), nullptr, nullptr,
                                                             &receivedUser, nullptr, {});
    });
    // This workstation's push listener takes the order.
    OneConnection holder([](trans::CTQPCommClass& connection) { DispatchServerPush(connection); });

    // The server pushes the order to this workstation's listener and names the port of the
    // hand-over point, to which the listener then sends the job.
    ASSERT_EQ(tqpserver::pushHandOverRequest(server_, "127.0.0.1", holder.port(), "ticket-10", "127.0.0.1",
                                             point.port(), false),
              0);
    // Both threads are joined before anything is checked: the first has then handled the push, the
    // second has stored the file.
    holder.finish();
    point.finish();

    EXPECT_EQ(receiveResult, 0);
    EXPECT_EQ(receivedTicket, "ticket-10");
    EXPECT_EQ(receivedUser, L"alice");
    EXPECT_EQ(ReadFile(received), bytes);
    const auto result = server_.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ticketId, "ticket-10");
    EXPECT_EQ(result->result, trans::HANDOVER_OK);

    // The job left the set when it was handed over, so the hour below brings no offline print.
    EXPECT_EQ(PendingPrintoutCount(), 0u);
    // The job is the other workstation's: its file and keys are gone here.
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name)));
    EXPECT_FALSE(PelloraFindValueForKey("ticket-10"));
    EXPECT_FALSE(PelloraFindValueForKey(name.c_str()));
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

// How a hand-over point fails a hand-over.
enum class PointFault { FailsToStore, Refuses, Unreachable };

// A hand-over point on its own thread that answers push 23's hand-over with `fault`:
// it reads the whole file and answers that it did not store it, it refuses the file,
// or nobody listens at its port. `beforeAnswer` runs once the request came.
class FailingHandOverPoint {
public:
    // For an unreachable point no listener is made, and port() then gives the refused port.
    explicit FailingHandOverPoint(PointFault fault, std::function<void()> beforeAnswer = {})
    {
        if (fault == PointFault::Unreachable)
            return;
        point_.emplace([fault, beforeAnswer = std::move(beforeAnswer)](trans::CTQPCommClass& connection) {
            std::string ticket;
            unsigned int size = 0;
            // The request comes first and names the ticket; the file can be answered after it.
            if (connection.getHandOverTicketFileRequest(ticket, size) != 0)
                return;
            // At this moment the sender is in the middle of its hand-over, waiting for an answer,
            // which lets a test act in between.
            if (beforeAnswer)
                beforeAnswer();
            // The first argument accepts or refuses the file. When it is accepted, the target
            // folder does not exist, so storing it fails.
            connection.getHandOverTicketFile(fault == PointFault::FailsToStore, L"/var/tmp/no-such-folder/job",
                                             nullptr, nullptr, nullptr, nullptr, {});
        });
    }
    uint16_t port() const { return point_ ? point_->port() : refused_.port(); }
    void finish()
    {
        if (point_)
            point_->finish();
    }

private:
    facadetest::RefusedPort refused_;
    std::optional<OneConnection> point_;
};

// A hand-over that no hand-over point stored leaves the job here, held as before: its
// file and keys stay and its offline print comes after its hold. With the hand-over
// flag the job's file went once it was tried: its keys go too, nothing prints.
TEST_F(HeldJobsTest, HandoverThatFailsKeepsTheJobHeld)
{
    // What the server must be told about the failed hand-over, and whether the job is still held
    // here afterwards.
    struct Case {
        const char* name;
        PointFault fault;
        bool flag;
        trans::handOverRequestResult reported;
        bool kept;
    };
    const Case cases[] = {
        {"the point fails to store the job", PointFault::FailsToStore, false, trans::HANDOVER_FAIL, true},
        {"the point refuses the job", PointFault::Refuses, false, trans::HANDOVER_TRANSFER_DENIED, true},
        {"nobody listens at the point", PointFault::Unreachable, false, trans::HANDOVER_NO_CONNECTION, true},
        {"flagged, the point fails to store it", PointFault::FailsToStore, true, trans::HANDOVER_FAIL, false},
    };
    // The server and the printer live through all rounds, so results are fetched by their index
    // and connections are counted on from the round before.
    std::size_t nth = 0;
    std::size_t printed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ticket = "ticket-fail-" + std::to_string(nth);
        const std::string bytes = RandomBytes(100000, 40 + static_cast<unsigned>(nth));
        const std::string name = Hold(bytes, ticket, 30);
        FailingHandOverPoint point(c.fault);
        OneConnection holder([](trans::CTQPCommClass& connection) { DispatchServerPush(connection); });
        ASSERT_EQ(tqpserver::pushHandOverRequest(server_, "127.0.0.1", holder.port(), ticket, "127.0.0.1",
                                                 point.port(), c.flag),
                  0);
        holder.finish();
        point.finish();
        // The index picks this round's result from those that arrived earlier, and grows for the
        // next round.
        const auto result = server_.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult, nth++);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->result, c.reported);

        EXPECT_EQ(std::filesystem::exists(SpoolFilePath(name)), c.kept);
        // Both key directions stay or go together; one left alone would point to a job that is not
        // there.
        EXPECT_EQ(PelloraFindValueForKey(ticket.c_str()), c.kept ? std::optional(name) : std::nullopt);
        EXPECT_EQ(PelloraFindValueForKey(name.c_str()), c.kept ? std::optional(ticket) : std::nullopt);
        EXPECT_EQ(PendingPrintoutHasTicket(ticket), c.kept);
        // The clock did not move during the hand-over, so the job is still due 30 s after it was
        // held: nothing at 29 s, the print at 30 s.
        clock_.advance(29s);
        EXPECT_EQ(printer_.acceptedCount(), printed);
        clock_.advance(1s);
        if (c.kept) {
            // The count grows in the kept rounds alone. After the three of them it is 3, and the
            // flagged round must leave it there.
            ASSERT_TRUE(printer_.waitForClosed(++printed, 10s));
            EXPECT_TRUE(printer_.received().back() == bytes) << "the offline print sent other bytes";
        }
        clock_.advance(1h);
        EXPECT_EQ(printer_.acceptedCount(), printed);
        EXPECT_EQ(PendingPrintoutCount(), 0u);
    }
}

// A job another workstation handed over waits for the server without a deadline; a
// hand-over of it that fails leaves it waiting so, and the server's order prints it.
TEST_F(HeldJobsTest, ReceivedJobWaitsAgainAfterAFailedHandover)
{
    const std::string bytes = RandomBytes(90000, 50);
    const std::string name = heldjobstest::WriteSpoolFile(bytes);
    // Stores the keys and holds the job. The printer named here is not the one that prints it: the
    // order below names its own.
    ServerHandoverPrintRecievedFile("ticket-51", name, L"bob", L"Plan.pdf", "10.1.2.3", "5000");
    ASSERT_EQ(PendingPrintoutCount(), 1u);

    FailingHandOverPoint point(PointFault::FailsToStore);
    OneConnection holder([](trans::CTQPCommClass& connection) { DispatchServerPush(connection); });
    ASSERT_EQ(tqpserver::pushHandOverRequest(server_, "127.0.0.1", holder.port(), "ticket-51", "127.0.0.1",
                                             point.port(), false),
              0);
    holder.finish();
    point.finish();
    const auto result = server_.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->result, trans::HANDOVER_FAIL);

    EXPECT_TRUE(PendingPrintoutHasTicket("ticket-51"));
    EXPECT_EQ(PelloraGetValueForKey("ticket-51"), name);
    // A failed hand-over must not give this job the deadline that a locally spooled one has.
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
    Release("ticket-51");
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    EXPECT_EQ(PendingPrintoutCount(), 0u);
}

// A hand-over ordered before the job's spool-done report had it held, which fails: the
// job is held once, whether its late hold came before the failure or after it.
TEST_F(HeldJobsTest, EarlyHandoverThatFailsLeavesTheJobHeldOnce)
{
    std::size_t nth = 0;
    // The late hold comes after the failure in the first round and while the sender waits for its
    // answer in the second. Both must end with one held job.
    for (const bool holdDuringTheHandOver : {false, true}) {
        SCOPED_TRACE(holdDuringTheHandOver ? "late hold during the hand-over" : "late hold after it");
        const std::string ticket = holdDuringTheHandOver ? "ticket-61" : "ticket-60";
        const std::string bytes = RandomBytes(70000, holdDuringTheHandOver ? 61 : 60);
        const std::string name = heldjobstest::WriteSpoolFile(bytes);
        PelloraWriteKeyValue(name.c_str(), ticket.c_str());
        PelloraWriteKeyValue(ticket.c_str(), name.c_str());
        // Makes the job known by ticket before it is held, which is what lets a hand-over ordered
        // this early find it.
        NoteJobAwaitingHold(ticket, name, L"alice", L"Report.pdf");
        // Captures this round's locals by reference. In the second round it runs on the hand-over
        // point's thread, which is joined before they go.
        const auto lateHold = [&] { AddThirdRedundancy(Job(name, printer_.portText(), ticket, 2, bytes.size()), 30); };

        std::function<void()> duringHandOver;
        // Left empty in the first round, in which case the hand-over point skips the call.
        if (holdDuringTheHandOver)
            duringHandOver = lateHold;
        FailingHandOverPoint point(PointFault::Refuses, duringHandOver);
        OneConnection holder([](trans::CTQPCommClass& connection) { DispatchServerPush(connection); });
        ASSERT_EQ(tqpserver::pushHandOverRequest(server_, "127.0.0.1", holder.port(), ticket, "127.0.0.1",
                                                 point.port(), false),
                  0);
        holder.finish();
        point.finish();
        // Here nth is the index of this round's result, counted from 0. Further down it is raised
        // and used as the number of connections so far: result 0 goes with connection 1.
        const auto result = server_.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult, nth);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->result, trans::HANDOVER_TRANSFER_DENIED);
        if (!holdDuringTheHandOver)
            lateHold();

        // Two would mean that the failed hand-over and the late hold had each put the job back.
        EXPECT_EQ(PendingPrintoutCount(), 1u);
        clock_.advance(30s);
        ASSERT_TRUE(printer_.waitForClosed(++nth, 10s));
        EXPECT_TRUE(printer_.received().back() == bytes) << "the offline print sent other bytes";
        clock_.advance(1h);
        EXPECT_EQ(printer_.acceptedCount(), nth);
    }
}

TEST_F(HeldJobsTest, ReceivedHandoverIsStoredUnderAFreshSpoolNameAndHeld)
{
    const std::string bytes = RandomBytes(120000, 6);
    OneConnection listener([](trans::CTQPCommClass& connection) { DispatchServerPush(connection); });
    // Plays the other workstation: it sends the job straight to this one's push listener.
    trans::CTQPCommClass holder;
    ASSERT_EQ(holder.sendHandOverTicketData("ticket-11", reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size()), "127.0.0.1", listener.port(),
                                            "10.1.2.3", 5000, L"bob", L"Plan.pdf"),
              0);
    // The sender can have its answer before the listener has held the job; joining the thread
    // makes the checks below wait for that.
    listener.finish();

    // The receiver picks the file's name itself, so the test learns it from the ticket's key.
    const std::string name = PelloraGetValueForKey("ticket-11");
    EXPECT_TRUE(IsSpoolName(name)) << name;
    EXPECT_EQ(ReadFile(SpoolFilePath(name)), bytes);
    EXPECT_EQ(PelloraGetValueForKey(name.c_str()), "ticket-11");
    EXPECT_EQ(PendingPrintoutCount(), 1u);

    // Held without a deadline until the server orders it.
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
    Release("ticket-11");
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_EQ(printer_.received(), std::vector<std::string>{bytes});
    EXPECT_EQ(Commenced(), std::vector<int>{0});
    EXPECT_EQ(PendingPrintoutCount(), 0u);
}

// The other workstation hears that its job is stored before this one holds it, and the
// server, told at once, may order the print in that moment: the order waits for the
// hold and prints the job, instead of reporting it printed already.
TEST_F(HeldJobsTest, OrderWhileAHandOverIsBeingHeldWaitsAndPrintsTheJob)
{
    const std::string ticket = "ticket-70";
    const std::string bytes = RandomBytes(80000, 70);
    const std::string name = NewSpoolFileName();
    // An empty answer means that the hand-over is not refused. From here on it counts as under
    // way, and an order for its ticket waits until EndHandOverTransfer.
    ASSERT_EQ(HandOverRefusal(ticket, bytes.size(), {}, name, "192.0.2.7"), "");
    // Whole, under the name it is received under.
    const std::string receiving = SpoolFilePath(HandOverReceivingName(name));
    std::ofstream(receiving, std::ios::binary) << bytes;

    // Carries the thread id of the order to the test; 0 means that it has not started yet.
    std::atomic<pid_t> orderThread{0};
    auto order = std::async(std::launch::async, [&] {
        orderThread = testutil::CurrentThreadId();
        ServerPrintCommence(heldjobstest::PrintOrder(ticket, kQueue, printer_.portText()));
    });
    // The id has to be known before the thread's state can be looked at.
    while (orderThread == 0)
        std::this_thread::yield();
    // The order waits for the hand-over now (an order that did not wait has decided).
    while (order.wait_for(0s) != std::future_status::ready &&
           !testutil::WaitUntilBlockedIn(orderThread, {SYS_futex}, 100ms)) {
    }

    // What the listener does once the other workstation has its answer.
    ASSERT_EQ(std::rename(receiving.c_str(), SpoolFilePath(name).c_str()), 0);
    // The job is held before the transfer is declared over. Ended first, the waiting order would
    // wake up, find no job and report it as printed already.
    ServerHandoverPrintRecievedFile(ticket, name, L"bob", L"Plan.pdf", "10.1.2.3", "5000");
    NoteReceivedHandOver(ticket, name, platform::Clock::steady().now(), "192.0.2.7");
    EndHandOverTransfer(ticket);
    // Bounds the wait, so an order that nobody wakes is reported here as a failure.
    ASSERT_EQ(order.wait_for(60s), std::future_status::ready);
    order.get();
    // The order puts its print on the queue, so its return alone does not mean that the printer
    // has the job.
    EXPECT_TRUE(prints_.waitIdle(60s));

    EXPECT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_TRUE(printer_.received() == std::vector<std::string>{bytes}) << "the printer got other bytes";
    // Not "already printed" (sent as 8).
    EXPECT_EQ(Commenced(), std::vector<int>{0});
    EXPECT_EQ(finished_.size(), 1u);
    EXPECT_EQ(PendingPrintoutCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(SpoolFilePath(name)));
}

// Larger than what the loopback socket buffers take, so a printer that stops reading
// holds the print.
constexpr std::size_t kBlockingJobSize = 32u << 20;

TEST_F(HeldJobsTest, ReleaseDuringTheOfflinePrintWaitsAndIsToldItPrinted)
{
    const std::string bytes = RandomBytes(kBlockingJobSize, 7);
    // Set before the job is due, so the print cannot get through before the order arrives.
    printer_.hold();
    Hold(bytes, "ticket-12", 0);
    // The offline print is now connected and stuck in its transfer.
    ASSERT_TRUE(printer_.waitForAccepted(1, 10s));

    auto release =
        std::async(std::launch::async, [] { ServerPrintCommence(heldjobstest::PrintOrder("ticket-12", kQueue, "9")); });
    // Still waiting after 300 ms is the expected outcome: the order must not decide while the
    // job's fate is open.
    EXPECT_EQ(release.wait_for(300ms), std::future_status::timeout) << "the order did not wait for the print";
    printer_.release();
    release.get();
    EXPECT_TRUE(prints_.waitIdle(60s));

    ASSERT_TRUE(printer_.waitForClosed(1, 30s));
    // The order named another port, but the job had printed by then, so no second print was tried.
    EXPECT_EQ(printer_.acceptedCount(), 1u);
    EXPECT_TRUE(printer_.received() == std::vector<std::string>{bytes});
    EXPECT_EQ(Commenced(), std::vector<int>{8});
    EXPECT_TRUE(finished_.empty());
    SettlePrintLog();
    const auto rows = PrintLogRows();
    ASSERT_EQ(rows.size(), 1u);
    // One row, for the offline print; the order that came too late adds none.
    EXPECT_EQ(rows[0].jobType, 0);
}

TEST_F(HeldJobsTest, ReleaseDuringAFailingOfflinePrintPrintsTheJobByOrder)
{
    PendingPrintoutTerminate();
    // The stall time bounds both prints: the held printer never reads, so the offline
    // print always fails; the ordered printer needs room to keep up on a loaded machine.
    ASSERT_EQ(PendingPrintoutsInitialise(Settings(5s)), 0);
    // A second printer, so that what the order sends is not mixed with the broken transfer to the
    // held one.
    RawReceiver orderedPrinter;

    const std::string bytes = RandomBytes(kBlockingJobSize, 8);
    printer_.hold();
    // The order below has to find this print under way, so the test waits for its connection
    // first.
    Hold(bytes, "ticket-13", 0);
    ASSERT_TRUE(printer_.waitForAccepted(1, 10s));
    // The stalled offline print fails at the stall time; the order waits for that.
    Release("ticket-13", orderedPrinter.portText());
    // The held printer is let go after the offline print has failed, so it cannot rescue that
    // print.
    printer_.release();

    ASSERT_TRUE(orderedPrinter.waitForClosed(1, 30s));
    EXPECT_TRUE(orderedPrinter.received() == std::vector<std::string>{bytes});
    EXPECT_EQ(Commenced(), std::vector<int>{0});
    EXPECT_EQ(finished_.size(), 1u);
    SettlePrintLog();
    const auto rows = PrintLogRows();
    ASSERT_EQ(rows.size(), 1u);
    // The failed offline attempt is logged with type 4. The ordered print that followed adds no
    // row.
    EXPECT_EQ(rows[0].jobType, 4);
}

TEST_F(HeldJobsTest, HandoverDuringTheOfflinePrintFindsTheJobPrinted)
{
    const std::string bytes = RandomBytes(kBlockingJobSize, 9);
    printer_.hold();
    Hold(bytes, "ticket-14", 0);
    ASSERT_TRUE(printer_.waitForAccepted(1, 10s));

    std::wstring user;
    std::wstring document;
    std::string path;
    auto handover = std::async(std::launch::async,
                               [&] { ServerHandoverParamsFromTicketId("ticket-14", user, document, path); });
    // The lookup must wait as well: a path given out now would send a job to another workstation
    // while it prints here.
    EXPECT_EQ(handover.wait_for(300ms), std::future_status::timeout);
    printer_.release();
    handover.get();

    // The print finished while the lookup waited, so there was no job left to take and the outputs
    // were not filled.
    EXPECT_TRUE(path.empty());
    ASSERT_TRUE(printer_.waitForClosed(1, 30s));
    EXPECT_EQ(printer_.acceptedCount(), 1u);
}

// A spool-done report that comes again while its job is being printed (the backend's
// repeat after a restart) must not hold the job again: a second print, offline at
// once for a job whose ticket the store lost, would send the file before the first
// marks it printed.
TEST_F(HeldJobsTest, AJobBeingPrintedIsNotHeldAgain)
{
    PendingPrintoutTerminate();
    // Offline prints on threads of their own, as in the daemon.
    HeldJobSettings settings = Settings(30s);
    // The same queue takes the ordered prints, so one waitIdle covers both ways of printing.
    settings.runOfflinePrint = [this](std::function<void()> print) { prints_.async(std::move(print)); };
    ASSERT_EQ(PendingPrintoutsInitialise(settings), 0);

    for (const bool byOrder : {false, true}) {
        SCOPED_TRACE(byOrder ? "printed by order" : "printed offline");
        RawReceiver offlinePrinter;
        RawReceiver orderedPrinter;
        const std::string ticket = byOrder ? "ticket-31" : "ticket-30";
        const std::string bytes = RandomBytes(kBlockingJobSize, byOrder ? 31 : 30);
        // The printer that gets the job in this round. It is held, so the print is still going on
        // when the repeated report comes.
        RawReceiver& first = byOrder ? orderedPrinter : offlinePrinter;
        first.hold();
        // In the ordered round the 30 s hold keeps the offline print away; in the other the job is
        // due at once.
        const std::string name = Hold(bytes, ticket, byOrder ? 30 : 0, offlinePrinter.portText());
        if (byOrder)
            ServerPrintCommence(heldjobstest::PrintOrder(ticket, kQueue, orderedPrinter.portText()));
        ASSERT_TRUE(first.waitForAccepted(1, 10s));

        // The repeat has no ticket and no delay, so if it were accepted, its print would start at
        // once.
        AddThirdRedundancy(Job(name, offlinePrinter.portText(), "", 2, bytes.size()), 0);
        // A job printing offline is still counted as held, while an order takes its job out of the
        // set. One more than that would be the repeat.
        EXPECT_EQ(PendingPrintoutCount(), byOrder ? 0u : 1u) << "held again while it prints";
        first.release();
        ASSERT_TRUE(prints_.waitIdle(60s));
        ASSERT_TRUE(first.waitForClosed(1, 30s));
        // Summed over both printers, because a wrong second print would go to the offline one even
        // in the ordered round.
        EXPECT_EQ(offlinePrinter.acceptedCount() + orderedPrinter.acceptedCount(), 1u);
        EXPECT_EQ(first.completed().size(), 1u);
        EXPECT_EQ(PendingPrintoutCount(), 0u);
    }
}

TEST_F(HeldJobsTest, UnsafeSpoolFileNamesAreRefused)
{
    EXPECT_TRUE(IsSafeSpoolFileName("Pellora-" + UUIDCreate()));
    // Empty, the two dot names, names with a slash, one with a line break, and one of 256
    // characters, above the usual limit of 255 for a file name.
    const std::string names[] = {"", ".", "..", "../x", "a/b", "/etc/passwd", "x\ny", std::string(256, 'a')};
    for (const std::string& name : names) {
        // The name can hold a line break, so it is made printable for the trace.
        SCOPED_TRACE(PrintableForLog(name));
        EXPECT_FALSE(IsSafeSpoolFileName(name));
        ThirdRedundancyPrintContext job;
        job.spoolFileName = name;
        job.printerAddress = "127.0.0.1";
        job.printerPort = printer_.portText();
        job.userName = L"alice";
        job.lprQueueName = "lp";
        job.documentName = L"Doc";
        job.printerId = kQueue;
        job.ticketId = "ticket-15";
        job.pages = 1;
        job.size = 1;
        // With a delay of 0 an accepted job would print as soon as the clock settles, so the
        // connection count at the end covers this call too.
        AddThirdRedundancy(std::move(job), 0);
        EXPECT_EQ(PendingPrintoutCount(), 0u);
        ServerHandoverPrintRecievedFile("ticket-15", name, L"bob", L"Doc", "10.0.0.1", "5000");
        // A refused hand-over must not leave a key behind that names the bad file.
        EXPECT_EQ(PelloraGetValueForKey("ticket-15"), "");
        // The check is made again at the print itself, for a job that did not come through the
        // held set; 4 is its failure result.
        EXPECT_EQ(ServerPrint(PrintedJob(name, printer_.portText(), "lp", L"Doc"), {}), 4);
    }
    clock_.settle();

    // A stored name that leaves the folder is refused when the server orders the job.
    PelloraWriteKeyValue("ticket-16", "../../pellora/vnd.pellora.pellorad.plist");
    // Both keys are there, so the order does find the job and the name is the one thing that can
    // stop it. That is answered with 2, failed, and not with 8.
    PelloraWriteKeyValue("../../pellora/vnd.pellora.pellorad.plist", "ticket-16");
    Release("ticket-16");
    EXPECT_EQ(Commenced(), std::vector<int>{2});
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

TEST_F(HeldJobsTest, PortFiveHundredFifteenSelectsTheLinePrinterProtocol)
{
    // The test listens on port 515 itself, so it needs the right to bind a low port, and the port
    // must be free.
    testsupport::ScriptedLpdPeer lpd({}, "127.0.0.1", 515);
    const std::string bytes = RandomBytes(70000, 10);
    const std::string name = heldjobstest::WriteSpoolFile(bytes);

    EXPECT_EQ(ServerPrint(PrintedJob(name, "515", "lpq", L"Report.pdf"), {}), 0);
    ASSERT_TRUE(lpd.waitForJobs(1, 10s));
    const auto jobs = lpd.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].queue, "lpq");
    // In the line-printer protocol the control file's P line names the user.
    EXPECT_NE(jobs[0].controlFile.find("Palice\n"), std::string::npos);
    EXPECT_TRUE(jobs[0].dataFile == bytes);

    // The same file again: a direct call to ServerPrint leaves it in the spool folder. With
    // another port the job goes out raw, though a queue name is set.
    EXPECT_EQ(ServerPrint(PrintedJob(name, printer_.portText(), "lpq", L"Report.pdf"), {}), 0);
    ASSERT_TRUE(printer_.waitForClosed(1, 10s));
    EXPECT_TRUE(printer_.received() == std::vector<std::string>{bytes});
}

TEST_F(HeldJobsTest, ShutdownRemovesHeldJobsWithoutPrinting)
{
    Hold("a", "ticket-17", 30);
    Hold("b", "ticket-18", 30);
    Hold("c", "ticket-19", 0.5);
    // The clock has not moved, so even the job with half a second is still held.
    EXPECT_EQ(PendingPrintoutCount(), 3u);
    PendingPrintoutTerminate();
    EXPECT_EQ(PendingPrintoutCount(), 0u);

    // Started again on the same clock, so that a timer or job left over from before would show in
    // the hour that follows.
    ASSERT_EQ(PendingPrintoutsInitialise(Settings(30s)), 0);
    clock_.advance(1h);
    EXPECT_EQ(printer_.acceptedCount(), 0u);
}

} // namespace
