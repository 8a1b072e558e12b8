// Offline printing by the real pellorad: when the server stays silent after spool done,
// cannot be reached, or does not take the spool-done report, the job goes to the printer
// last given for its queue and into the print log, which is uploaded at the next spool
// done or start and then emptied.
#include "tests/support/printroad/PrintRoadFixture.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using tqpserver::PrintingCommencedArrival;
using tqpserver::PrintLogsArrival;

constexpr char kCommencedAlreadyPrinted = 8;

using OfflinePrint = PrintRoadTest;

void ExpectRowOf(const Job& job, const PrintLogRow& row, const std::string& ticket)
{
    EXPECT_EQ(row.ticketId, ticket);
    EXPECT_EQ(row.username, "alice");
    EXPECT_EQ(std::wstring(row.documentName.begin(), row.documentName.end()), job.document);
    EXPECT_EQ(row.printerId, kQueue);
    EXPECT_EQ(row.driverId, kDriver);
    EXPECT_EQ(row.pages, 3);
    EXPECT_EQ(row.size, static_cast<int64_t>(job.bytes.size()));
    EXPECT_EQ(row.paper, 9);
    EXPECT_EQ(row.duplex, 2);
    EXPECT_EQ(row.color, 1);
    EXPECT_EQ(row.jobType, 0);
    EXPECT_LE(row.timeCreated, row.timeBegan);
    EXPECT_LE(row.timeBegan, row.timeFinished);
}

// The whole hold as the daemon keeps it without the test hook: 30 seconds.
TEST_F(OfflinePrint, SilentServerLetsTheJobPrintOfflineAfterItsHold)
{
    startServer();
    startDaemon();
    BackendClient backend;
    const Job job = NewJob("unreleased");
    backend.submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    ASSERT_TRUE(printer->waitForClosed(1, 120s));
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticket).has_value(); }));
    ExpectRowOf(job, *PrintLogRowOfTicket(ticket), ticket);
    // Printed: the job's ticket is emptied under its spool file name (just after the row).
    EXPECT_TRUE(WaitUntil([&] { return Value(job.spoolName).empty(); })) << Value(job.spoolName);

    // The next spool done uploads the row; once the server took it, it is deleted.
    backend.submit(NewJob("next"));
    const auto upload = server->waitFor<PrintLogsArrival>(tqpserver::kCmdPrintLogs, 0, 30s);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->count, 1);
    ASSERT_EQ(upload->jobs->size(), 1u);
    const trans::CRPrintJob& uploaded = upload->jobs->at(0);
    EXPECT_EQ(uploaded.ticketId, ticket);
    EXPECT_EQ(uploaded.userName, L"alice");
    EXPECT_EQ(uploaded.documentName, job.document);
    EXPECT_EQ(uploaded.printerId, kQueue);
    EXPECT_EQ(uploaded.jobSize, job.bytes.size());
    EXPECT_EQ(uploaded.macAddress, MacAddress());
    EXPECT_EQ(static_cast<int>(uploaded.jobType), 0);
    EXPECT_TRUE(WaitUntil([] { return PrintLogRows().empty(); }));

    // An order that comes now is answered "already printed".
    tqpserver::PrintCommenceOrder order;
    order.queueId = kQueue;
    order.printerAddress = "127.0.0.1";
    order.printerPort = kPrinterPort;
    order.ticketId = ticket;
    EXPECT_EQ(tqpserver::pushPrintCommence(*server, order).answer, 7);
    const auto commenced = server->waitFor<PrintingCommencedArrival>(tqpserver::kCmdPrintingCommenced, 0, 30s);
    ASSERT_TRUE(commenced);
    EXPECT_EQ(commenced->result, kCommencedAlreadyPrinted);
    EXPECT_EQ(printer->acceptedCount(), 1u);
}

// A hold that would outlast the test shows that these jobs do not wait for it.
TEST_F(OfflinePrint, ServerDownAtThePrintRequestPrintsAtOnceAndUploadsAfterARestart)
{
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    BackendClient backend;
    const Job job = NewJob("unannounced");
    EXPECT_EQ(backend.printRequest(job), std::optional<int32_t>(0));
    EXPECT_TRUE(daemon->waitForLog("Error in printRequest. (No contact with Pellora server)."));
    EXPECT_EQ(backend.spoolDone(job), std::optional<int32_t>(0));
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    EXPECT_TRUE(printer->received()[0] == job.bytes);
    ASSERT_TRUE(WaitUntil([] { return PrintLogRows().size() == 1; }));
    ExpectRowOf(job, PrintLogRows()[0], "");

    // A second job while the server is still down: its spool done tries the upload
    // again, and the rows stay.
    const Job second = NewJob("unannounced too");
    backend.submit(second);
    ASSERT_TRUE(printer->waitForClosed(2, 60s));
    ASSERT_TRUE(WaitUntil([] { return PrintLogRows().size() == 2; }));
    ASSERT_EQ(daemon->stop(), std::optional<int>(0));
    EXPECT_EQ(PrintLogRows().size(), 2u);

    // Back with the server: the start-up uploads both rows and deletes them.
    startServer();
    startDaemon();
    const auto upload = server->waitFor<PrintLogsArrival>(tqpserver::kCmdPrintLogs, 0, 30s);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->jobs->size(), 2u);
    EXPECT_EQ(upload->jobs->at(0).documentName, job.document);
    EXPECT_EQ(upload->jobs->at(1).documentName, second.document);
    EXPECT_EQ(upload->jobs->at(0).ticketId, "");
    EXPECT_TRUE(WaitUntil([] { return PrintLogRows().empty(); }));
}

TEST_F(OfflinePrint, SpoolDoneTheServerDoesNotTakePrintsAtOnce)
{
    startServer();
    // The server takes the print request and drops the spool-done report unanswered.
    server->setHandler(tqpserver::kCmdPrintSpoolDone,
                       [](tqpserver::TestServer&, trans::CTQPCommClass& connection, tqpserver::Arrival&) {
                           connection.disconnectAbruptlyToTriggerRedundancyPrintOnClient();
                       });
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const Job job = NewJob("report lost");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());
    EXPECT_TRUE(daemon->waitForLog("Start redundancy printout...No need to set up a timer."));
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    EXPECT_TRUE(printer->received()[0] == job.bytes);
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticket).has_value(); }));
    ExpectRowOf(job, *PrintLogRowOfTicket(ticket), ticket);
}

} // namespace
} // namespace e2e
