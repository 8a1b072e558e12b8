// The real pellorad answering the requests of the print road: connect (9), print
// request (20) and spool done (21), against the test server.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Common/PreferenceDomain.h"
#include "tests/support/tqpserver/SessionHandlers.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using tqpserver::PrintRequestAnswer;
using tqpserver::PrintRequestArrival;
using tqpserver::SpoolDoneArrival;

// Replies the daemon gives to a print request and to spool done alike: 0 accepts the job, 1 means
// it is not to be spooled or held.
constexpr int32_t kSpool = 0;
constexpr int32_t kDrop = 1;

using PrintRequests = PrintRoadTest;

// Sends one connect request over a client that is already open, so a test can connect again on the
// same client. The daemon's reply depends on whether it reaches the server (0 with it, -2
// without), hence the generous 30 seconds. Callers compare with a filled optional, so a missing
// reply fails as well.
std::optional<int32_t> Connect(testsupport::RawClient& client, const std::wstring& user, const std::wstring& domain,
                               uint32_t session)
{
    auto connect = testsupport::MakeRequest<PacketConnect>(kPacketTypeConnect, 90);
    CopyPacketWideText(connect.fUsername, user);
    CopyPacketWideText(connect.fDomain, domain);
    connect.fSessionID = session;
    return client.call(testsupport::BytesOf(connect), 30s);
}

// Whether the daemon's key-value store holds a key that is the empty text.
bool StoreHasEmptyKey()
{
    // The daemon writes this store from its own process. Synchronize comes before the lookup so
    // that the answer does not rest on an older view held by the test.
    PreferenceDomain& store = DaemonPreferenceDomain();
    store.Synchronize();
    return store.CopyValue("") != nullptr;
}

// One daemon and one server serve every case: the server's answer is replaced before each request,
// and each case sends a new job. The reply to the backend and the stored ticket are checked
// separately, because a job may be let through without its ticket being kept.
TEST_F(PrintRequests, ServerResultsDecideWhetherTheJobSpools)
{
    struct Case {
        short result;
        int32_t reply;
        // Whether the ticket must be found under the job's spool file name after the request.
        bool ticketKept;
        const char* logLine;
    };
    // The ticket is kept for just two results, OK and WRONG_DRIVER_SOFT. NO_CONTACT_WITH_CLIENT
    // and the unlisted result 9 still reply kSpool but store no ticket; the remaining results drop
    // the job.
    const Case cases[] = {
        {trans::PRINT_RES_OK, kSpool, true, "PRINT_RES_OK"},
        {trans::PRINT_RES_WRONG_DRIVER_HARD, kDrop, false,
         "PRINT_RES_WRONG_DRIVER_HARD: Reinstalling Printer Driver and discarding print job."},
        {trans::PRINT_RES_WRONG_DRIVER_SOFT, kSpool, true,
         "PRINT_RES_WRONG_DRIVER_SOFT: Printing ticket-fixed and reinstalling printer driver after spooling."},
        {trans::PRINT_RES_ACCESS_DENIED, kDrop, false, "PRINT_RES_ACCESS_DENIED"},
        {trans::PRINT_RES_PRINTER_STOPPED, kDrop, false, "PRINT_RES_PRINTER_STOPPED"},
        {trans::PRINT_RES_PRINTER_FAILED, kDrop, false, "PRINT_RES_PRINTER_FAILED"},
        {trans::PRINT_RES_NO_PRINTER_NO_ACTION, kDrop, false, "PRINT_RES_NO_PRINTER_NO_ACTION"},
        {trans::PRINT_RES_NO_PRINTER_ERASE_QUEUE, kDrop, false, "PRINT_RES_NO_PRINTER_ERASE_QUEUE"},
        {trans::PRINT_RES_NO_CONTACT_WITH_CLIENT, kSpool, false, "PRINT_RES_NO_CONTACT_WITH_CLIENT"},
        {9, kSpool, false, "Default, result 9,"},
    };
    startServer();
    startDaemon();
    BackendClient backend;
    for (const Case& c : cases) {
        SCOPED_TRACE("result " + std::to_string(c.result));
        PrintRequestAnswer answer;
        answer.result = c.result;
        // The ticket is sent with refusals too. An empty value in the store therefore shows that
        // the daemon ignored the ticket, not that the server left it out.
        answer.ticketId = "ticket-fixed";
        server->setAnswer(tqpserver::kCmdPrintRequest, answer);
        const Job job = NewJob("result " + std::to_string(c.result));
        // Taken before the request, so the search below starts at this case's own output and a
        // line logged for an earlier case cannot satisfy it.
        const std::size_t logFrom = daemon->logSize();
        EXPECT_EQ(backend.printRequest(job), std::optional<int32_t>(c.reply));
        EXPECT_EQ(Value(job.spoolName), c.ticketKept ? "ticket-fixed" : "");
        EXPECT_TRUE(daemon->waitForLog(c.logLine, 10s, 1, logFrom)) << c.logLine;
    }
}

TEST_F(PrintRequests, PrintRequestCarriesTheQueuesDataAndTheUsersSession)
{
    startServer();
    startDaemon();
    // Three entries feed three fields of the request: the bare queue id gives field22, "Config_"
    // plus the id gives configurationId, and "Driver_" plus the id gives driverId. They are set
    // after the daemon has started, so it has to find them when the request comes.
    SetValue(kQueue, "Model X 1000");
    SetValue("Config_" + kQueue, "config-7");
    SetValue("Driver_" + kQueue, "driver-from-installation");
    testsupport::RawClient helper = testsupport::RawClient::Connect();
    // Must precede the print request: the backend's job names just the user, and the daemon adds
    // the domain and session recorded by this connect.
    ASSERT_EQ(Connect(helper, L"alice", L"CORP", 77), std::optional<int32_t>(0));

    Job job = NewJob("with session");
    job.user = L"alice";
    BackendClient backend;
    ASSERT_EQ(backend.printRequest(job), std::optional<int32_t>(kSpool));
    auto request = server->waitFor<PrintRequestArrival>(tqpserver::kCmdPrintRequest, 0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request.userName, L"alice");
    EXPECT_EQ(request->request.domain, L"CORP");
    EXPECT_EQ(request->request.sessionId, 77u);
    EXPECT_EQ(request->request.documentName, L"with session");
    EXPECT_EQ(request->request.queueId, kQueue);
    // The driver of the installed queue, not the one the backend read from its address.
    EXPECT_EQ(request->request.driverId, "driver-from-installation");
    EXPECT_EQ(request->request.configurationId, "config-7");
    EXPECT_EQ(request->request.field22, L"Model X 1000");
    EXPECT_EQ(request->request.macAddress, MacAddress());
    EXPECT_EQ(Value(job.spoolName), request->ticketId);

    // A user nobody is connected for has no session and no domain; a queue without
    // a driver key sends an empty driver id.
    Job other = NewJob("without session");
    other.user = L"bob";
    // A second queue id for which this test stores no entries, so the driver set above for kQueue
    // must not turn up here.
    other.queue = "0A0B0C0D-0000-1111-2222-333344445555";
    ASSERT_EQ(backend.printRequest(other), std::optional<int32_t>(kSpool));
    request = server->waitFor<PrintRequestArrival>(tqpserver::kCmdPrintRequest, 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request.sessionId, 0xFFFFFFFFu);
    EXPECT_EQ(request->request.domain, L"");
    EXPECT_EQ(request->request.driverId, "");
}

TEST_F(PrintRequests, ConnectRepliesMinusTwoWithoutTheServerAndStillRecordsTheUser)
{
    // No server is running yet, so the daemon's attempt to reach it during the connect fails and
    // the reply is -2.
    startDaemon();
    testsupport::RawClient helper = testsupport::RawClient::Connect();
    EXPECT_EQ(Connect(helper, L"carol", L"LAB", 31), std::optional<int32_t>(-2));

    // The user's print request finds the session all the same.
    startServer();
    Job job = NewJob("after connect");
    job.user = L"carol";
    // No connect is repeated after the server starts, so session 31 and domain LAB can only come
    // from the connect that was answered with -2.
    ASSERT_EQ(BackendClient().printRequest(job), std::optional<int32_t>(kSpool));
    const auto request = server->waitFor<PrintRequestArrival>(tqpserver::kCmdPrintRequest, 0);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request.sessionId, 31u);
    EXPECT_EQ(request->request.domain, L"LAB");
    // With the server there the connect gets a session token.
    EXPECT_EQ(Connect(helper, L"carol", L"LAB", 31), std::optional<int32_t>(0));
}

// The server sends no print order here, so the job stays held while the test looks at the report,
// the store, the spool file and the printer.
TEST_F(PrintRequests, SpoolDoneReportsTheJobAndHoldsIt)
{
    startServer();
    startDaemon();
    const Job job = NewJob("reported");
    BackendClient().submit(job);
    const std::string ticket = ticketOf(job);
    const auto done = server->waitFor<SpoolDoneArrival>(tqpserver::kCmdPrintSpoolDone, 0);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ticketId, ticket);
    EXPECT_EQ(done->jobSize, job.bytes.size());
    EXPECT_EQ(done->pages, 3);
    EXPECT_EQ(done->paper, 9);
    EXPECT_EQ(done->duplex, 2);
    EXPECT_EQ(done->colour, 1);
    EXPECT_EQ(static_cast<int>(done->handoverPreference), 0);
    EXPECT_EQ(done->field8, 1);
    // Both directions are kept for the server's later orders.
    EXPECT_EQ(Value(job.spoolName), ticket);
    // The reverse entry leads from a ticket, which is what the server's orders carry, to the spool
    // file.
    EXPECT_EQ(Value(ticket), job.spoolName);
    EXPECT_TRUE(SpoolFileExists(job.spoolName));
    // Holds only within the hold time. The daemon was started without PELLORAD_TEST_HOLD_SECONDS,
    // so that is 30 seconds; afterwards the job would print offline.
    EXPECT_EQ(printer->acceptedCount(), 0u);
}

TEST_F(PrintRequests, SpoolFileNamesThatAreNoSingleSafeNameAreRefused)
{
    startServer();
    startDaemon();
    BackendClient backend;
    // The names climb out of the folder, point into a subfolder, stand for a folder itself, or
    // contain a line break. Each must be refused before the server is asked, which the empty list
    // of print requests at the end confirms.
    for (const std::string name : {"../vnd.pellora.pellorad.plist", "sub/Pellora-1", "..", ".", "Pellora-\n1"}) {
        SCOPED_TRACE(name);
        Job job = NewJob("unsafe");
        job.spoolName = name;
        const std::size_t logFrom = daemon->logSize();
        EXPECT_EQ(backend.printRequest(job), std::optional<int32_t>(kDrop));
        EXPECT_TRUE(daemon->waitForLog("Refusing a print request with spool file name", 10s, 1, logFrom));
    }
    // Spool done with such a name holds and prints nothing, even when the store maps
    // the name to a ticket.
    auto done = testsupport::MakeRequest<PacketPrintSpoolDone>(kPacketTypePrintSpoolDone, 50);
    CopyPacketText(done.fSpoolFileName, "../pellora.db");
    CopyPacketText(done.fQueueID, kQueue);
    // With a ticket stored for the name, a failed ticket lookup cannot be the reason for the
    // refusal; the name itself has to be.
    SetValue("../pellora.db", "ticket-planted");
    testsupport::RawClient client = testsupport::RawClient::Connect();
    EXPECT_EQ(client.call(testsupport::BytesOf(done)), std::optional<int32_t>(kDrop));
    EXPECT_TRUE(daemon->waitForLog("Refusing a spool-done report with spool file name '../pellora.db'."));
    EXPECT_TRUE(ArrivalsOf<PrintRequestArrival>(*server, tqpserver::kCmdPrintRequest).empty());
    EXPECT_TRUE(ArrivalsOf<SpoolDoneArrival>(*server, tqpserver::kCmdPrintSpoolDone).empty());
    // An accepted report would have stored the spool file name under its ticket, so an empty value
    // shows that the refusal came before that step.
    EXPECT_EQ(Value("ticket-planted"), "");
}

TEST_F(PrintRequests, JobWithoutTicketStoresNothingUnderTheEmptyKey)
{
    startServer();
    PrintRequestAnswer answer;
    answer.ticketId = "";
    server->setAnswer(tqpserver::kCmdPrintRequest, answer);
    startDaemon();
    const Job job = NewJob("no ticket");
    BackendClient().submit(job);
    EXPECT_TRUE(daemon->waitForLog("Server did not return a ticket id."));
    // Checked here and again after printing. A job's ticket also serves as a key for its spool
    // file name, so an empty ticket would create an empty key if it were stored at any of these
    // steps.
    EXPECT_FALSE(StoreHasEmptyKey());
    // Without a ticket the server is not told of the spooled job; it prints offline.
    ASSERT_TRUE(printer->waitForClosed(1, 60s));
    EXPECT_TRUE(printer->received()[0] == job.bytes);
    EXPECT_TRUE(ArrivalsOf<SpoolDoneArrival>(*server, tqpserver::kCmdPrintSpoolDone).empty());
    EXPECT_FALSE(StoreHasEmptyKey());
}

TEST_F(PrintRequests, JobTheServerDeletedBeforeSpoolDoneIsDropped)
{
    startServer();
    // A short hold lets the end of the test outlast it: if the deleted job were still held, it
    // would print offline within the test.
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=2"});
    BackendClient backend;
    const Job job = NewJob("deleted early");
    ASSERT_EQ(backend.printRequest(job), std::optional<int32_t>(kSpool));
    const std::string ticket = ticketOf(job);
    ASSERT_FALSE(ticket.empty());
    // Nothing is spooled yet: nothing to delete, but the ticket is marked.
    const tqpserver::PushOutcome deleted = tqpserver::pushDeleteJob(*server, ticket, CFollowPrintData{});
    EXPECT_EQ(deleted.result, 0);
    EXPECT_EQ(deleted.answer, 0);
    // The backend still gets the ordinary reply 0. The deletion shows only in the log and in the
    // missing spool file.
    ASSERT_EQ(backend.spoolDone(job), std::optional<int32_t>(kSpool));
    EXPECT_TRUE(daemon->waitForLog("Aborting job spooling, job (" + ticket + ") has been deleted by server!"));
    EXPECT_FALSE(SpoolFileExists(job.spoolName));

    // Not held either: a job spooled later prints offline, the deleted one never.
    const Job later = NewJob("spooled later");
    // This job serves as the clock. It is spooled after the deleted one and has the same
    // two-second hold, so once its row is in the print log, a hold on the deleted job would have
    // run out too.
    backend.submit(later);
    ASSERT_TRUE(WaitUntil([&] { return PrintLogRowOfTicket(ticketOf(later)).has_value(); }, 60s));
    EXPECT_FALSE(PrintLogRowOfTicket(ticket));
    ASSERT_TRUE(printer->waitForClosed(1, 30s));
    // One received job with the later job's bytes rules out that the deleted job printed in its
    // place or ahead of it.
    ASSERT_EQ(printer->received().size(), 1u);
    EXPECT_TRUE(printer->received()[0] == later.bytes);
}

} // namespace
} // namespace e2e
