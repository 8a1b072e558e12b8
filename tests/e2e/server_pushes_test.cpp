// The server's pushes to the real pellorad: print a held job now (3), delete it (12),
// move its deadline (45), answer a liveness check (43); orders from an address other
// than the configured server's are dropped; an offline print and a print order that
// meet print the job once, and so does a print order repeated while the job prints.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using tqpserver::HeartBeatArrival;
using tqpserver::PrintingCommencedArrival;
using tqpserver::PrintingFinishedArrival;

// Answer of the workstation to a print order it took.
constexpr int kOrderTaken = 7;
// Results the server hears for a print: printer connected, printing finished, the job
// was already printed offline.
constexpr char kCommencedConnected = 0;
constexpr char kFinished = 4;
constexpr char kCommencedAlreadyPrinted = 8;

// Big enough that the loopback buffers cannot take it while the printer does not read:
// the print lasts until the printer reads.
constexpr std::size_t kStallingJobSize = 16u << 20;

using ServerPushes = PrintRoadTest;

TEST_F(ServerPushes, PrintOrderPrintsTheHeldJobWithHeartbeatsAndReports)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HEARTBEAT_SECONDS=1"});
    // The queue's last printer was another one; the order names the test printer.
    SetQueuePrinter(kQueue, "127.0.0.9", 9);
    SetValue("lprQueueName_" + kQueue, "old");
    const Job job = NewJob("released", kStallingJobSize);
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    printer->hold();
    const tqpserver::PushOutcome outcome = release(ticket);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.answer, kOrderTaken);

    const auto commenced = server->waitFor<PrintingCommencedArrival>(tqpserver::kCmdPrintingCommenced, 0, 30s);
    ASSERT_TRUE(commenced);
    EXPECT_EQ(commenced->ticketId, ticket);
    EXPECT_EQ(commenced->result, kCommencedConnected);
    // The print stalls at the printer; the server keeps hearing that it runs.
    ASSERT_TRUE(server->waitFor<HeartBeatArrival>(tqpserver::kCmdHeartBeat, 1, 30s));
    for (const HeartBeatArrival& beat : ArrivalsOf<HeartBeatArrival>(*server, tqpserver::kCmdHeartBeat))
        EXPECT_EQ(beat.ticketId, ticket);
    printer->release();

    const auto finished = server->waitFor<PrintingFinishedArrival>(tqpserver::kCmdPrintingFinished, 0, 60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->ticketId, ticket);
    EXPECT_EQ(finished->result, kFinished);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    ASSERT_EQ(printer->acceptedCount(), 1u);
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
    // The queue's printer is now the one the server chose.
    EXPECT_TRUE(WaitUntil([] { return Value("Port_" + kQueue) == std::to_string(kPrinterPort); }, 10s));
    EXPECT_EQ(Value("Ip_" + kQueue), "127.0.0.1");
    EXPECT_EQ(Value("lprQueueName_" + kQueue), "");
}

TEST_F(ServerPushes, OrdersFromAnotherAddressThanTheServersAreDropped)
{
    startServer();
    startDaemon();
    const Job job = NewJob("guarded");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    {
        SourceAddressRelay relay("127.0.0.2", kListenerPort);
        server->setWorkstation("127.0.0.1", relay.port());
        EXPECT_NE(release(ticket).answer, kOrderTaken);
        EXPECT_TRUE(daemon->waitForLog("Dropping push 3 from 127.0.0.2: not the configured server."));
        tqpserver::pushDeleteJob(*server, ticket, CFollowPrintData{});
        EXPECT_TRUE(daemon->waitForLog("Dropping push 12 from 127.0.0.2: not the configured server."));
        server->setWorkstation("127.0.0.1", kListenerPort);
    }
    settlePushes();
    EXPECT_EQ(printer->acceptedCount(), 0u);
    EXPECT_TRUE(ArrivalsOf<PrintingCommencedArrival>(*server, tqpserver::kCmdPrintingCommenced).empty());
    EXPECT_TRUE(SpoolFileExists(job.spoolName));

    // The job is still held: the server's own order prints it.
    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_TRUE(printer->received()[0] == job.bytes);
}

TEST_F(ServerPushes, DeleteOrderRemovesTheHeldJobsFile)
{
    startServer();
    startDaemon();
    const Job job = NewJob("deleted");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());
    ASSERT_TRUE(SpoolFileExists(job.spoolName));

    const tqpserver::PushOutcome deleted = tqpserver::pushDeleteJob(*server, ticket, CFollowPrintData{});
    EXPECT_EQ(deleted.result, 0);
    EXPECT_EQ(deleted.answer, 1);
    EXPECT_FALSE(SpoolFileExists(job.spoolName));
    // A ticket the daemon does not know deletes nothing.
    EXPECT_EQ(tqpserver::pushDeleteJob(*server, "ticket-unknown", CFollowPrintData{}).answer, 0);
}

TEST_F(ServerPushes, LivenessCheckIsAnsweredAtTheAskersPort)
{
    startServer();
    startDaemon();
    ASSERT_EQ(tqpserver::pushHeartbeatRequest(*server, "are you there?"), 0);
    const auto answer =
        server->waitFor<tqpserver::HeartbeatAnswerArrival>(tqpserver::kCmdHeartbeatAnswer, 0, 20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "are you there?");
    EXPECT_EQ(static_cast<int>(answer->type), 1);
    EXPECT_EQ(answer->macAddress, MacAddress());
    EXPECT_EQ(answer->versionText, "1.02");
    for (int value : answer->values)
        EXPECT_EQ(value, 1);
    EXPECT_EQ(answer->peer, "127.0.0.1");
}

TEST_F(ServerPushes, TimeEstimateBringsTheOfflinePrintForward)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const Job job = NewJob("estimated");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);

    EXPECT_EQ(tqpserver::pushTicketTimeEstimate(*server, ticket, trans::PrintEstimateType{0}, 1).result, 0);
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticket).has_value(); }, 60s));
    EXPECT_EQ(PrintLogRowOfTicket(ticket)->jobType, 0);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    ASSERT_EQ(printer->received().size(), 1u);
    EXPECT_TRUE(printer->received()[0] == job.bytes);
}

// An estimate of 0 stops the job's deadline; a long one (up to the largest the wire
// carries) moves it far away. Either way a job spooled later, with the same hold,
// prints offline first, and the held job waits for the server's order.
class TimeEstimatePostpones : public PrintRoadTest, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(TimeEstimatePostpones, TheJobWaitsForTheServer)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=6"});
    const Job postponed = NewJob("postponed");
    BackendClient backend;
    backend.submit(postponed);
    const std::string ticket = ticketOf(postponed);
    EXPECT_EQ(tqpserver::pushTicketTimeEstimate(*server, ticket, trans::PrintEstimateType{0}, GetParam()).result,
              0);
    settlePushes();

    const Job later = NewJob("later");
    backend.submit(later);
    const std::string laterTicket = ticketOf(later);
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(laterTicket).has_value(); }, 60s));
    EXPECT_FALSE(PrintLogRowOfTicket(ticket)) << "the postponed job printed offline";
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    ASSERT_EQ(printer->received().size(), 1u);
    EXPECT_TRUE(printer->received()[0] == later.bytes);

    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    ASSERT_TRUE(printer->waitForClosed(2, 30s));
    EXPECT_TRUE(printer->received()[1] == postponed.bytes);
}

INSTANTIATE_TEST_SUITE_P(Seconds, TimeEstimatePostpones, ::testing::Values(0u, 3600u, 4294967295u));

TEST_F(ServerPushes, OfflinePrintAndPrintOrderThatMeetPrintTheJobOnce)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=1"});
    printer->hold();
    const Job job = NewJob("raced", kStallingJobSize);
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);

    // The offline print has reached the printer and stalls there when the order comes.
    ASSERT_TRUE(printer->waitForAccepted(1, 60s));
    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    printer->release();

    const auto commenced = server->waitFor<PrintingCommencedArrival>(tqpserver::kCmdPrintingCommenced, 0, 60s);
    ASSERT_TRUE(commenced);
    EXPECT_EQ(commenced->ticketId, ticket);
    EXPECT_EQ(commenced->result, kCommencedAlreadyPrinted);
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    settlePushes();
    EXPECT_EQ(printer->acceptedCount(), 1u);
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
    EXPECT_TRUE(ArrivalsOf<PrintingFinishedArrival>(*server, tqpserver::kCmdPrintingFinished).empty());
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticket).has_value(); }, 30s));
    EXPECT_EQ(PrintLogRowOfTicket(ticket)->jobType, 0);
}

// What the daemon logs for a print order that finds the job's print under way, and
// once it has handled a print order (the lines of that order come before it).
constexpr const char* kNotPrintingAgain = "is being printed already; not printing it again.";
constexpr const char* kPrintOrderDone = "Server push done (3).";

TEST_F(ServerPushes, PrintOrderRepeatedDuringTheOrderedPrintPrintsTheJobOnce)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    printer->hold();
    const Job job = NewJob("repeated", kStallingJobSize);
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    // The ordered print stalls at the printer, the job's file still there, when the
    // server orders it again.
    ASSERT_TRUE(printer->waitForAccepted(1, 60s));
    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    ASSERT_TRUE(daemon->waitForLog(kPrintOrderDone, 60s, 2));
    EXPECT_EQ(daemon->countInLog(kNotPrintingAgain), 1u) << "the repeated order was not turned away";
    printer->release();

    const auto finished = server->waitFor<PrintingFinishedArrival>(tqpserver::kCmdPrintingFinished, 0, 60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->result, kFinished);
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    // An order after the print has ended finds the job printed.
    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    const auto late = server->waitFor<PrintingCommencedArrival>(tqpserver::kCmdPrintingCommenced, 1, 60s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->result, kCommencedAlreadyPrinted);
    settlePushes();

    EXPECT_EQ(printer->acceptedCount(), 1u);
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
    const auto commenced = ArrivalsOf<PrintingCommencedArrival>(*server, tqpserver::kCmdPrintingCommenced);
    ASSERT_EQ(commenced.size(), 2u);
    EXPECT_EQ(commenced[0].result, kCommencedConnected);
    EXPECT_EQ(ArrivalsOf<PrintingFinishedArrival>(*server, tqpserver::kCmdPrintingFinished).size(), 1u);
}

TEST_F(ServerPushes, PrintOrdersWaitingOnAFailedOfflinePrintPrintTheJobOnce)
{
    // The offline printer takes the connection but never reads: the print stalls
    // until the printer goes, and then fails.
    testsupport::TcpListener offlinePrinter = testsupport::ListenTcp("127.0.0.1", 0);
    SetQueuePrinter(kQueue, "127.0.0.1", offlinePrinter.port);
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=1"});
    const Job job = NewJob("awaited", kStallingJobSize);
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    ASSERT_TRUE(daemon->waitForLog("Performing Third Redundancy Print.", 60s));
    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    EXPECT_EQ(release(ticket).answer, kOrderTaken);
    ASSERT_TRUE(daemon->waitForLog("is being printed via third redundancy. Waiting for it.", 60s, 2));
    offlinePrinter.fd.reset();

    const auto finished = server->waitFor<PrintingFinishedArrival>(tqpserver::kCmdPrintingFinished, 0, 60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->result, kFinished);
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    ASSERT_TRUE(daemon->waitForLog(kPrintOrderDone, 60s, 2));
    EXPECT_EQ(daemon->countInLog(kNotPrintingAgain), 1u) << "the second order was not turned away";
    settlePushes();

    EXPECT_EQ(printer->acceptedCount(), 1u);
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
    const auto commenced = ArrivalsOf<PrintingCommencedArrival>(*server, tqpserver::kCmdPrintingCommenced);
    ASSERT_EQ(commenced.size(), 1u);
    EXPECT_EQ(commenced[0].result, kCommencedConnected);
    EXPECT_EQ(ArrivalsOf<PrintingFinishedArrival>(*server, tqpserver::kCmdPrintingFinished).size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticket).has_value(); }, 30s));
    EXPECT_EQ(PrintLogRowOfTicket(ticket)->jobType, 4) << "the offline print is logged as not printed";
}

} // namespace
} // namespace e2e
