// Job hand-over with the real pellorad: the server moves a held job to another
// workstation (push 23, outcome reported with 25), and a job handed over by another
// workstation (24) is held here until the server orders it printed.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/Configuration.h"
#include "Common/PropertyList.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"
#include "common/trans/CTQPCommClass/CTrans.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/mount.h>

namespace e2e {
namespace {

using tqpserver::HandOverResultArrival;
using tqpserver::PrintingFinishedArrival;

// A hand-over point made of the protocol library's half: takes one job file.
class HandOverPoint {
public:
    explicit HandOverPoint(std::string path) : path_(std::move(path)), listener_("127.0.0.1", 0, "")
    {
        if (!listener_.listen())
            throw std::runtime_error("the hand-over point cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~HandOverPoint()
    {
        listener_.shutdownListener();
        thread_.join();
    }

    uint16_t port() const { return listener_.getBoundPort(); }
    bool waitForResult(std::chrono::milliseconds timeout)
    {
        return WaitUntil([this] { return done_.load(); }, timeout);
    }

    std::string ticketId;
    unsigned int size = 0;
    int result = -1;
    std::string serverAddress;
    unsigned short serverPort = 0;
    std::wstring userName;
    std::wstring documentName;

private:
    void run()
    {
        std::unique_ptr<trans::CTQPCommClass> connection = listener_.getConnection();
        if (connection && connection->getHandOverTicketFileRequest(ticketId, size) == 0)
            result = connection->getHandOverTicketFile(true, A2W(path_.c_str()), &serverAddress, &serverPort,
                                                       &userName, &documentName, {});
        done_ = true;
    }

    std::string path_;
    trans::CTQPListener listener_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

using HandOver = PrintRoadTest;

void SetConfigurationInteger(const char* key, int value)
{
    ASSERT_TRUE(UpdatePropertyListFile(kServerConfigurationPath, 0644, [&](PlistPtr& root) {
        plist_dict_set_item(root.get(), key, plist_new_uint(static_cast<uint64_t>(value)));
        return true;
    }));
}

TEST_F(HandOver, ServerMovesAHeldJobToAnotherWorkstation)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=6"});
    BackendClient backend;
    const Job job = NewJob("moved");
    backend.submit(job);
    const std::string ticket = ticketOf(job);

    const std::string received = "/var/tmp/handed-over";
    HandOverPoint point(received);
    ASSERT_EQ(tqpserver::pushHandOverRequest(*server, "127.0.0.1", kListenerPort, ticket, "127.0.0.1", point.port(),
                                             true),
              0);
    ASSERT_TRUE(point.waitForResult(30s));
    EXPECT_EQ(point.result, 0);
    EXPECT_EQ(point.ticketId, ticket);
    EXPECT_EQ(point.size, job.bytes.size());
    EXPECT_EQ(point.userName, job.user);
    EXPECT_EQ(point.documentName, job.document);
    EXPECT_EQ(point.serverAddress, kServerAddress);
    EXPECT_EQ(point.serverPort, kServerPort);
    EXPECT_TRUE(ReadFile(received) == job.bytes) << "the hand-over point got other bytes";

    const auto outcome = server->waitFor<HandOverResultArrival>(tqpserver::kCmdHandOverResult, 0, 30s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, trans::HANDOVER_OK);
    EXPECT_EQ(outcome->ticketId, ticket);
    EXPECT_EQ(outcome->handOverPointHost, "127.0.0.1");
    // Handed over with the flag: the job is gone from this workstation.
    EXPECT_TRUE(WaitUntil([&] { return !SpoolFileExists(job.spoolName); }, 10s));

    // Nor is it held any more: a job spooled later prints offline, the moved one never.
    const Job later = NewJob("stayed");
    backend.submit(later);
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticketOf(later)).has_value(); }, 60s));
    EXPECT_FALSE(PrintLogRowOfTicket(ticket));
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_EQ(printer->acceptedCount(), 1u);
}

// A hand-over that the other workstation did not store leaves the job here: the point
// read the whole file and answered that it could not keep it, or nobody listened at
// its port. The job's file and keys stay, and it is held again with its deadline: a
// time estimate brings its offline print forward.
TEST_F(HandOver, JobThatWasNotStoredElsewhereStaysHeldHere)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    BackendClient backend;
    // Nothing listens there in the sandbox's own network.
    constexpr uint16_t kClosedPort = 1;
    struct Case {
        const char* name;
        bool pointListens;
        trans::handOverRequestResult reported;
    };
    const Case cases[] = {
        {"the point fails to store it", true, trans::HANDOVER_FAIL},
        {"nobody listens at the point", false, trans::HANDOVER_NO_CONNECTION},
    };
    std::size_t nth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job = NewJob(c.name);
        backend.submit(job);
        const std::string ticket = ticketOf(job);
        ASSERT_TRUE(WaitUntil([&] { return Value(ticket) == job.spoolName; }, 10s));

        std::optional<HandOverPoint> point;
        if (c.pointListens)
            point.emplace("/var/tmp/no-such-folder/job");
        ASSERT_EQ(tqpserver::pushHandOverRequest(*server, "127.0.0.1", kListenerPort, ticket, "127.0.0.1",
                                                 point ? point->port() : kClosedPort, false),
                  0);
        const auto outcome = server->waitFor<HandOverResultArrival>(tqpserver::kCmdHandOverResult, nth, 30s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->result, c.reported);
        if (point) {
            ASSERT_TRUE(point->waitForResult(30s));
            EXPECT_EQ(point->result, 1) << "the hand-over point stored the job";
        }
        settlePushes();
        EXPECT_TRUE(SpoolFileExists(job.spoolName));
        EXPECT_EQ(Value(ticket), job.spoolName);
        EXPECT_EQ(Value(job.spoolName), ticket);

        EXPECT_EQ(tqpserver::pushTicketTimeEstimate(*server, ticket, trans::PrintEstimateType{0}, 1).result, 0);
        ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticket).has_value(); }, 60s));
        ASSERT_TRUE(printer->waitForClosed(++nth, 30s));
        EXPECT_TRUE(printer->received().back() == job.bytes) << "the offline print sent other bytes";
    }
}

TEST_F(HandOver, JobFromAnotherWorkstationIsHeldUntilTheServerOrdersIt)
{
    startServer();
    startDaemon();
    const std::string bytes = JobBytes("from a peer", 50000);
    {
        // The peer is not the server: hand-over is open to every workstation.
        SourceAddressRelay relay("127.0.0.2", kListenerPort);
        trans::CTQPCommClass peer;
        EXPECT_EQ(peer.sendHandOverTicketData("ticket-remote", reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<uint32_t>(bytes.size()), "127.0.0.1", relay.port(),
                                              kServerAddress, kServerPort, L"bob", L"Handed over"),
                  0);
    }
    settlePushes();
    EXPECT_NE(daemon->standardOutput().find("Got request to recieve ticket-remote at size " +
                                            std::to_string(bytes.size())),
              std::string::npos);
    const std::string spoolName = Value("ticket-remote");
    EXPECT_TRUE(IsSpoolName(spoolName)) << spoolName;
    EXPECT_EQ(Value(spoolName), "ticket-remote");
    EXPECT_TRUE(ReadFile(kSpoolFolder + "/" + spoolName) == bytes);
    EXPECT_EQ(printer->acceptedCount(), 0u);

    EXPECT_EQ(release("ticket-remote").answer, 7);
    const auto finished = server->waitFor<PrintingFinishedArrival>(tqpserver::kCmdPrintingFinished, 0, 30s);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->ticketId, "ticket-remote");
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_TRUE(printer->received()[0] == bytes);
}

// A workstation of another version may flag its hand-over (version 2, flag 1), and the
// receiving half then stores the job with ".cab" added. The job must still be held
// under the spool name the daemon knows, so a release prints it.
TEST_F(HandOver, FlaggedJobFromAnotherWorkstationStillPrints)
{
    startServer();
    startDaemon();
    const std::string bytes = JobBytes("flagged", 30000);
    const std::string source = "/var/tmp/flagged-source";  // private tmpfs in the sandbox
    {
        std::ofstream out(source, std::ios::binary);
        out << bytes;
    }
    {
        trans::CTrans peer("127.0.0.1", kListenerPort);
        ASSERT_TRUE(peer.openConnection(5, trans::StatusCallback()));
        peer.setMessage(trans::createSeqMessage(24, 2));
        peer.setMessage(trans::CTQPCommClass::buildRecord(1, [&](trans::CTQPMessage& r) {
            r.addString(std::string("ticket-flagged"));
            r.addInteger(static_cast<int>(bytes.size()));
            r.addString(std::string(kServerAddress));
            r.addShort(static_cast<short>(kServerPort));
            r.addWString(std::wstring(L"carol"));
            r.addWString(std::wstring(L"Flagged"));
            r.addChar(1);
        }));
        ASSERT_TRUE(peer.sendMessages(trans::StatusCallback()));
        ASSERT_TRUE(peer.getMessages(trans::StatusCallback(), nullptr));
        ASSERT_TRUE(peer.sendFile(A2W(source.c_str()), L"job.cab"));
        ASSERT_TRUE(peer.getMessages(trans::StatusCallback(), nullptr));
    }
    std::remove(source.c_str());
    settlePushes();
    const std::string spoolName = Value("ticket-flagged");
    ASSERT_TRUE(IsSpoolName(spoolName)) << spoolName;
    EXPECT_TRUE(ReadFile(kSpoolFolder + "/" + spoolName) == bytes);

    EXPECT_EQ(release("ticket-flagged").answer, 7);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_TRUE(printer->received()[0] == bytes);
}

// Hand-over is open to every workstation, so it may take over nothing that exists: a
// job held here, another key family, a spool file. Each is refused before its content,
// and the user's own job still prints as it was.
TEST_F(HandOver, HandOverThatWouldTakeOverAKeyIsRefused)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    BackendClient backend;
    const Job job = NewJob("mine");
    backend.submit(job);
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());
    ASSERT_TRUE(WaitUntil([&] { return Value(ticket) == job.spoolName; }, 10s));
    const std::string addressKey = "Ip_" + kQueue;
    const std::string address = Value(addressKey);

    const std::string forged = JobBytes("forged", 4000);
    const std::string tickets[] = {ticket, addressKey, "", job.spoolName, "Port_" + kQueue, "Config_x",
                                   "Pellora-0E5B7C2A-1111-4A4A-9C9C-0123456789AB", "two\nlines", "\xFF\xFE"};
    for (const std::string& forgedTicket : tickets) {
        SCOPED_TRACE(forgedTicket);
        SourceAddressRelay relay("127.0.0.2", kListenerPort);
        trans::CTQPCommClass peer;
        EXPECT_EQ(peer.sendHandOverTicketData(forgedTicket, reinterpret_cast<const uint8_t*>(forged.data()),
                                              static_cast<uint32_t>(forged.size()), "127.0.0.1", relay.port(),
                                              kServerAddress, kServerPort, L"mallory", L"Forged"),
                  1);  // refused
    }
    settlePushes();
    EXPECT_EQ(daemon->countInLog("Refusing the job handed over by 127.0.0.2"), std::size(tickets));
    EXPECT_EQ(Value(ticket), job.spoolName);
    EXPECT_EQ(Value(job.spoolName), ticket);
    EXPECT_EQ(Value(addressKey), address);
    EXPECT_EQ(SpoolEntries(), std::vector<std::string>{job.spoolName});

    EXPECT_EQ(release(ticket).answer, 7);
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    EXPECT_TRUE(printer->received()[0] == job.bytes) << "the release printed other bytes";
}

// The accept byte of a hand-over announcing `size` bytes from 127.0.0.2, or none when
// no answer came. An accepted transfer is then abandoned without content.
std::optional<int> AnnounceHandOver(const std::string& ticket, uint32_t size)
{
    SourceAddressRelay relay("127.0.0.2", kListenerPort);
    trans::CTrans peer("127.0.0.1", relay.port());
    if (!peer.openConnection(5, trans::StatusCallback()))
        return std::nullopt;
    peer.setMessage(trans::createSeqMessage(24, 1));
    peer.setMessage(trans::CTQPCommClass::buildRecord(1, [&](trans::CTQPMessage& r) {
        r.addString(ticket);
        r.addInteger(static_cast<int>(size));
        r.addString(std::string(kServerAddress));
        r.addShort(static_cast<short>(kServerPort));
        r.addWString(std::wstring(L"bob"));
        r.addWString(std::wstring(L"Big"));
    }));
    if (!peer.sendMessages(trans::StatusCallback()) || !peer.getMessages(trans::StatusCallback(), nullptr))
        return std::nullopt;
    auto answer = peer.getMessageIX(1);
    if (!answer)
        return std::nullopt;
    return answer->getChar();
}

TEST_F(HandOver, HandOverTheSpoolFolderCannotTakeIsRefusedBeforeItsContent)
{
    // A spool folder of 300 MiB: after 100 MiB less than the 256 MiB that must stay free.
    ASSERT_EQ(mount("tmpfs", kSpoolFolder.c_str(), "tmpfs", 0, "size=300m,mode=0755"), 0) << std::strerror(errno);
    startServer();
    startDaemon();
    EXPECT_EQ(AnnounceHandOver("ticket-huge", 100u * 1024 * 1024), std::optional<int>(0));
    EXPECT_EQ(AnnounceHandOver("ticket-max", 0xFFFFFFFFu), std::optional<int>(0));
    EXPECT_EQ(AnnounceHandOver("ticket-small", 1000), std::optional<int>(1));
    settlePushes();
    // A refusal is answered before its line is written.
    EXPECT_TRUE(daemon->waitForLog("would leave less than", std::chrono::seconds(30), 2));
    EXPECT_EQ(daemon->countInLog("would leave less than"), 2u);
    EXPECT_EQ(Value("ticket-huge"), "");
    EXPECT_EQ(Value("ticket-max"), "");
}

// A received job that no release reaches in time is removed (expiry shortened in the
// configuration to 2 seconds).
TEST_F(HandOver, ReceivedJobThatNoReleaseReachesIsRemoved)
{
    SetConfigurationInteger("handOverExpirySeconds", 2);
    startServer();
    startDaemon();
    const std::string bytes = JobBytes("waits", 1000);
    {
        SourceAddressRelay relay("127.0.0.2", kListenerPort);
        trans::CTQPCommClass peer;
        ASSERT_EQ(peer.sendHandOverTicketData("ticket-waits", reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<uint32_t>(bytes.size()), "127.0.0.1", relay.port(),
                                              kServerAddress, kServerPort, L"bob", L"Waits"),
                  0);
    }
    settlePushes();
    const std::string spoolName = Value("ticket-waits");
    ASSERT_TRUE(IsSpoolName(spoolName)) << spoolName;
    ASSERT_TRUE(daemon->waitForLog("(ticket ticket-waits) removed: no release within 2 seconds", 30s));
    EXPECT_FALSE(SpoolFileExists(spoolName));
    // Its keys are gone, not left empty.
    EXPECT_FALSE(PelloraFindValueForKey("ticket-waits"));
    EXPECT_FALSE(PelloraFindValueForKey(spoolName.c_str()));
    // A late release prints nothing.
    EXPECT_EQ(release("ticket-waits").answer, 7);
    settlePushes();
    EXPECT_EQ(printer->acceptedCount(), 0u);
}

// Hands `bytes` over under `ticket` from 127.0.0.2: 0 taken, 1 refused.
int HandOverFromPeer(const std::string& ticket, const std::string& bytes)
{
    SourceAddressRelay relay("127.0.0.2", kListenerPort);
    trans::CTQPCommClass peer;
    return peer.sendHandOverTicketData(ticket, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()), "127.0.0.1", relay.port(), kServerAddress,
                                       kServerPort, L"mallory", L"Peer's");
}

// A ticket the server gives to the user's print request belongs to the user's job:
// a hand-over under it is refused from the print request's answer on and, once the job
// printed, as long as a hand-over would wait; a job handed over under it before the
// server gave it away goes when the user's job is spooled. Each release prints the
// user's bytes only.
TEST_F(HandOver, HandOverNeverTakesALocalJobsTicket)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=600"});
    BackendClient backend;
    const std::string peerBytes = JobBytes("the peer's", 3000);
    struct Case {
        const char* name;
        bool peerFirst;  // the peer's hand-over came before the server gave the ticket
    };
    for (const Case c : {Case{"hand-over after the answer", false}, Case{"hand-over before the answer", true}}) {
        SCOPED_TRACE(c.name);
        const std::string ticket = std::string("ticket-") + (c.peerFirst ? "first" : "second");
        tqpserver::PrintRequestAnswer answer;
        answer.ticketId = ticket;
        server->setAnswer(tqpserver::kCmdPrintRequest, answer);
        const Job job = NewJob(c.name);
        std::string peerSpool;
        if (c.peerFirst) {
            ASSERT_EQ(HandOverFromPeer(ticket, peerBytes), 0);
            settlePushes();
            peerSpool = Value(ticket);
            ASSERT_TRUE(IsSpoolName(peerSpool)) << peerSpool;
        }
        ASSERT_EQ(backend.printRequest(job), std::optional<int32_t>(0));
        if (!c.peerFirst) {
            EXPECT_EQ(HandOverFromPeer(ticket, peerBytes), 1);
        }
        ASSERT_EQ(backend.spoolDone(job), std::optional<int32_t>(0));
        if (c.peerFirst) {
            EXPECT_TRUE(daemon->waitForLog("Dropping job " + peerSpool + " handed over by 127.0.0.2 under ticket " +
                                           ticket));
            EXPECT_FALSE(SpoolFileExists(peerSpool));
            EXPECT_FALSE(PelloraFindValueForKey(peerSpool.c_str()));
        }
        EXPECT_EQ(Value(ticket), job.spoolName);

        const std::size_t printed = printer->acceptedCount();
        EXPECT_EQ(release(ticket).answer, 7);
        ASSERT_TRUE(printer->waitForClosed(printed + 1, 30s));
        EXPECT_TRUE(printer->received().back() == job.bytes) << "the release printed other bytes";
        // The job's keys go once the server heard it printed.
        ASSERT_TRUE(WaitUntil([&] { return !PelloraFindValueForKey(ticket.c_str()); }, 10s));
        EXPECT_FALSE(SpoolFileExists(job.spoolName));

        // Printed: the ticket stays the user's; a second release prints nothing.
        EXPECT_EQ(HandOverFromPeer(ticket, peerBytes), 1);
        EXPECT_EQ(release(ticket).answer, 7);
        settlePushes();
        EXPECT_EQ(printer->acceptedCount(), printed + 1);
    }
    // The daemon's log reaches the test a little later than the answers.
    EXPECT_TRUE(daemon->waitForLog("the ticket's job has finished here", 10s, 2));
    EXPECT_EQ(daemon->countInLog("the server gave the ticket to a print request of this workstation"), 1u);
    EXPECT_EQ(daemon->countInLog("the ticket's job has finished here"), 2u);
}

// The server may order the hand-over while it is still answering the job's spool-done
// report, before the daemon holds the job: the job still goes to the other workstation,
// the outcome is reported as success and the late hold prints nothing here.
TEST_F(HandOver, OrderThatComesBeforeTheHoldStillMovesTheJob)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=1"});
    BackendClient backend;
    const Job job = NewJob("moved early");
    ASSERT_EQ(backend.printRequest(job), std::optional<int32_t>(0));
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());

    const std::string received = "/var/tmp/handed-over-early";
    HandOverPoint point(received);
    std::atomic<bool> reportArrived{false};
    tqpserver::SpoolDoneAnswer busy;
    busy.beforeAnswer = [&] {
        reportArrived = true;
        point.waitForResult(30s);
    };
    server->setAnswer(tqpserver::kCmdPrintSpoolDone, busy);
    std::optional<int32_t> spoolDone;
    std::thread reporter([&] { spoolDone = backend.spoolDone(job); });
    ASSERT_TRUE(WaitUntil([&] { return reportArrived.load(); }, 30s));
    EXPECT_EQ(tqpserver::pushHandOverRequest(*server, "127.0.0.1", kListenerPort, ticket, "127.0.0.1", point.port(),
                                             true),
              0);
    reporter.join();
    EXPECT_EQ(spoolDone, std::optional<int32_t>(0));

    ASSERT_TRUE(point.waitForResult(30s));
    EXPECT_EQ(point.result, 0);
    EXPECT_EQ(point.userName, job.user);
    EXPECT_EQ(point.documentName, job.document);
    EXPECT_TRUE(ReadFile(received) == job.bytes) << "the hand-over point got other bytes";
    const auto outcome = server->waitFor<HandOverResultArrival>(tqpserver::kCmdHandOverResult, 0, 30s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, trans::HANDOVER_OK);
    EXPECT_TRUE(daemon->waitForLog("Not holding " + job.spoolName));
    settlePushes();
    // The hold (1 s) would have printed it by now; nothing prints, nothing is logged.
    EXPECT_EQ(printer->acceptedCount(), 0u);
    EXPECT_TRUE(PrintLogRows().empty());
    EXPECT_FALSE(SpoolFileExists(job.spoolName));
}

} // namespace
} // namespace e2e
