// The whole print road: lp on a managed queue of a private cupsd, the built backend,
// the real pellorad, the test server (print request with a ticket, spool done), the
// server's order with the test printer's address, and exactly the document's bytes at
// that printer.
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/testutil/Programs.h"

#include "tests/support/cupsd/PrivateCupsd.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using testutil::kBackendProgram;

using tqpserver::PrintingCommencedArrival;
using tqpserver::PrintingFinishedArrival;
using tqpserver::PrintRequestArrival;
using tqpserver::SpoolDoneArrival;


using PrintRoad = PrintRoadTest;

TEST_F(PrintRoad, DocumentPrintedWithLpReachesThePrinterTheServerNames)
{
    testsupport::CupsdOptions options;
    // Mode 0700: CUPS runs the backend as root, as it must to reach the daemon.
    options.extraBackends.push_back({"pelloracbe", kBackendProgram, 0700});
    testsupport::PrivateCupsd cupsd(options);
    cupsd.addQueue("managed", "pelloracbe://0.0.0.0/0/" + kQueue + "/" + kDriver);
    // The queue's last printer was another one.
    SetQueuePrinter(kQueue, "127.0.0.9", 9);
    startServer();
    startDaemon();

    const std::string document = JobBytes("printed with lp", 300000);
    const std::string file = cupsd.folder() + "/document";
    WriteFile(file, document);
    const int cupsJob = cupsd.submit("managed", file, {"raw"}, "Annual report");
    ASSERT_EQ(cupsd.waitForJob(cupsJob, 120s), IPP_JSTATE_COMPLETED) << cupsd.errorLog();

    const auto request = server->waitFor<PrintRequestArrival>(tqpserver::kCmdPrintRequest, 0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request.documentName, L"Annual report");
    EXPECT_EQ(request->request.userName, L"root");
    EXPECT_EQ(request->request.queueId, kQueue);
    const std::string ticket = request->ticketId;
    ASSERT_FALSE(ticket.empty());
    const auto spooled = server->waitFor<SpoolDoneArrival>(tqpserver::kCmdPrintSpoolDone, 0);
    ASSERT_TRUE(spooled);
    EXPECT_EQ(spooled->ticketId, ticket);
    EXPECT_EQ(spooled->jobSize, document.size());

    EXPECT_EQ(release(ticket).answer, 7);
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    ASSERT_EQ(printer->acceptedCount(), 1u);
    EXPECT_TRUE(printer->received()[0] == document) << "the printer got other bytes";

    const auto commenced = server->waitFor<PrintingCommencedArrival>(tqpserver::kCmdPrintingCommenced, 0, 30s);
    ASSERT_TRUE(commenced);
    EXPECT_EQ(commenced->ticketId, ticket);
    EXPECT_EQ(commenced->result, 0);
    const auto finished = server->waitFor<PrintingFinishedArrival>(tqpserver::kCmdPrintingFinished, 0, 30s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->ticketId, ticket);
    EXPECT_TRUE(WaitUntil([] { return Value("Port_" + kQueue) == std::to_string(kPrinterPort); }, 10s));
    EXPECT_EQ(Value("Ip_" + kQueue), "127.0.0.1");
}

} // namespace
} // namespace e2e
