// The print road when a part of it misbehaves: a server that never answers, a printer
// that accepts and never reads, peers that hold push connections open. Nothing of that
// may hold up the daemon's other clients or the server's other orders.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "tests/support/tqpserver/SessionHandlers.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using RoadUnderFaults = PrintRoadTest;

constexpr uint16_t kSecondPrinterPort = 9101;

std::optional<int32_t> Nop(testsupport::RawClient& client, uint32_t id)
{
    const PacketHeader nop{kPacketMagic, kPacketTypeNOP, id, kPacketNOPSize};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&nop);
    return client.call(testsupport::PacketBytes(bytes, bytes + sizeof nop), 30s);
}

std::optional<int32_t> Connect(testsupport::RawClient& client, const std::wstring& user, uint32_t session)
{
    auto connect = testsupport::MakeRequest<PacketConnect>(kPacketTypeConnect, 91);
    CopyPacketWideText(connect.fUsername, user);
    CopyPacketWideText(connect.fDomain, L"CORP");
    connect.fSessionID = session;
    return client.call(testsupport::BytesOf(connect), 30s);
}

// A TCP connection to the daemon's push listener that sends `bytes` and then idles.
platform::UniqueFd IdlePushConnection(const std::string& bytes)
{
    platform::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kListenerPort);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    if (!bytes.empty() && platform::WriteAll(fd.get(), bytes.data(), bytes.size()) != 0)
        return {};
    return fd;
}

// Whether the daemon still keeps the connection open: nothing to read, no end.
bool StillOpen(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

TEST_F(RoadUnderFaults, ServerThatNeverAnswersHoldsUpOnlyItsOwnClient)
{
    // The "server" takes connections into its backlog and never reads or answers.
    const testsupport::TcpListener silent = testsupport::ListenTcp(kServerAddress, kServerPort);
    startDaemon();

    BackendClient backend;
    const Job job = NewJob("unanswered");
    const std::size_t logFrom = daemon->logSize();
    const uint32_t id = backend.sendPrintRequest(job);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(daemon->waitForLog("Recieved Client PrintRequest.", 10s, 1, logFrom));

    // Another client is answered while the print request still waits for the server.
    testsupport::RawClient other = testsupport::RawClient::Connect();
    EXPECT_EQ(Nop(other, 5), std::optional<int32_t>(0));
    EXPECT_EQ(backend.queuedBytes(), 0u) << "the print request was answered before the server's limit";

    // The transport's limit ends the request; the job still spools (it prints offline).
    EXPECT_EQ(backend.readReply(id, 90s), std::optional<int32_t>(0));
    EXPECT_TRUE(daemon->waitForLog("Error in printRequest. (No contact with Pellora server).", 5s, 1, logFrom));
}

TEST_F(RoadUnderFaults, StalledOfflinePrintHoldsUpNobodyElse)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    testsupport::RawReceiver secondPrinter("127.0.0.1", kSecondPrinterPort);

    // No ticket: the job prints offline at once, to a printer that accepts and never reads.
    tqpserver::PrintRequestAnswer noTicket;
    noTicket.ticketId = "";
    server->setAnswer(tqpserver::kCmdPrintRequest, noTicket);
    printer->hold();
    const Job stalled = NewJob("stalled", 4 * 1024 * 1024);
    BackendClient backend;
    backend.submit(stalled);
    ASSERT_TRUE(printer->waitForAccepted(1, 30s));

    // Meanwhile: a user's connect, the backend's next job, and a release order of the
    // server for that job are served.
    server->setAnswer(tqpserver::kCmdPrintRequest, tqpserver::PrintRequestAnswer{});
    testsupport::RawClient helper = testsupport::RawClient::Connect();
    EXPECT_EQ(Connect(helper, L"alice", 12), std::optional<int32_t>(0));
    const Job released = NewJob("released meanwhile");
    backend.submit(released);
    const std::string ticket = ticketOf(released);
    ASSERT_FALSE(ticket.empty());
    EXPECT_EQ(release(ticket, kSecondPrinterPort).answer, 7);
    ASSERT_TRUE(secondPrinter.waitForClosed(1, 30s));
    EXPECT_TRUE(secondPrinter.received()[0] == released.bytes);
    EXPECT_FALSE(printer->waitForClosed(1, 0s)) << "the stalled print ended early";

    printer->release();
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    EXPECT_TRUE(printer->received()[0] == stalled.bytes);
    EXPECT_TRUE(WaitUntil([] { return PrintLogRows().size() == 1; }, 30s));
}

TEST_F(RoadUnderFaults, IdleAndTricklingPushConnectionsDoNotDelayARelease)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    const Job job = NewJob("released past idle peers");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    // Five peers that connect and say nothing, one that has sent a byte of a batch.
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < 5; ++i)
        idle.push_back(IdlePushConnection(""));
    idle.push_back(IdlePushConnection(std::string(1, '\0')));
    for (const platform::UniqueFd& fd : idle)
        ASSERT_TRUE(fd);

    EXPECT_EQ(release(ticket).answer, 7);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_TRUE(printer->received()[0] == job.bytes);
    // Served while every idle peer still held its connection.
    for (const platform::UniqueFd& fd : idle)
        EXPECT_TRUE(StillOpen(fd.get()));
}

} // namespace
} // namespace e2e
