// Whom the real pellorad takes for its server: without a configuration file nobody (not
// whoever listens where the settings' defaults point), and a server on this machine only
// through root's sockets, whichever of its addresses it uses.
#include "Platform/ProcessRunner.h"
#include "pellorad/pellorad/ServerFacade/NoServerNotice.h"
#include "tests/support/printroad/PrintRoadFixture.h"
#include "tests/support/testutil/AsNobody.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

using ConfiguredServer = PrintRoadTest;

constexpr int kPrintOrderTaken = 7;

using testutil::AsNobody;

TEST_F(ConfiguredServer, WithoutTheFileNoLocalListenerHearsOfAJobAndItPrintsOffline)
{
    std::filesystem::remove(kServerConfigurationPath);
    // Someone listening where the settings' defaults point.
    testsupport::RawReceiver listener("127.0.0.1", kServerPort);
    startDaemon();
    EXPECT_TRUE(daemon->waitForLog(kNoServerNotice));

    const Job job = NewJob("nobody's server");
    BackendClient().submit(job);
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
    ASSERT_TRUE(WaitUntil([] { return PrintLogRows().size() == 1; }));
    EXPECT_EQ(PrintLogRows()[0].ticketId, "");

    // A print order from this machine is no server's.
    tqpserver::TestServer pusher(kServerAddress, 0);
    pusher.setWorkstation("127.0.0.1", kListenerPort);
    tqpserver::PrintCommenceOrder order;
    order.queueId = kQueue;
    order.printerAddress = "127.0.0.1";
    order.printerPort = kPrinterPort;
    order.ticketId = "T-chosen-by-a-local-user";
    EXPECT_NE(tqpserver::pushPrintCommence(pusher, order).answer, kPrintOrderTaken);
    EXPECT_TRUE(daemon->waitForLog("Dropping push 3 from 127.0.0.1: not the configured server."));
    EXPECT_EQ(daemon->countInLog("Server push begins (3)"), 0u);
    EXPECT_EQ(listener.acceptedCount(), 0u);
}

TEST_F(ConfiguredServer, AServerOnThisMachineIsHeardOnlyThroughRootsSockets)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const Job job = NewJob("held for release");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    EXPECT_NE(AsNobody([&] { return release(ticket); }).answer, kPrintOrderTaken);
    EXPECT_TRUE(daemon->waitForLog("Dropping push 3 from 127.0.0.1: the sending socket is not root's (uid 65534)."));
    EXPECT_EQ(printer->acceptedCount(), 0u);

    EXPECT_EQ(release(ticket).answer, kPrintOrderTaken);
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the printer got other bytes";
}

TEST_F(ConfiguredServer, AServerOnALanAddressOfThisMachineIsHeardOnlyThroughRootsSockets)
{
    // An address of this machine that is not loopback's (the sandbox's own network).
    platform::ProcessRunner ip("/usr/sbin/ip", {"addr", "add", "10.9.9.9/32", "dev", "lo"});
    ASSERT_TRUE(ip.run().succeeded());
    PelloraWriteConfiguration("10.9.9.9", kServerPort, kListenerPort, 8089);
    startDaemon();
    tqpserver::TestServer pusher("10.9.9.9", 0);
    pusher.setWorkstation("10.9.9.9", kListenerPort);
    tqpserver::PrintCommenceOrder order;
    order.queueId = kQueue;
    order.printerAddress = "127.0.0.1";
    order.printerPort = kPrinterPort;
    order.ticketId = "T-chosen-by-a-local-user";

    EXPECT_NE(AsNobody([&] { return tqpserver::pushPrintCommence(pusher, order); }).answer, kPrintOrderTaken);
    EXPECT_TRUE(daemon->waitForLog("Dropping push 3 from 10.9.9.9: the sending socket is not root's (uid 65534)."));
    EXPECT_EQ(daemon->countInLog("Server push begins (3)"), 0u);

    tqpserver::pushPrintCommence(pusher, order);
    EXPECT_TRUE(daemon->waitForLog("Server push begins (3)"));
}

} // namespace
} // namespace e2e
