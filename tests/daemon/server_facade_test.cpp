// The print road's server requests against the test TQP server: what each puts on the
// wire and what it returns, and connectToPellora against a real client registry.
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include "Common/Log.h"
#include "Platform/RunLoop.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/tqpserver/PrintLogHandlers.h"
#include "tests/support/tqpserver/ReleaseHandlers.h"
#include "tests/support/tqpserver/SessionHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "tests/daemon/ServerArrivals.h"
#include "tests/support/testutil/LoopThread.h"
#include "tests/support/testutil/SocketPair.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using facadetest::CommandsOf;
using facadetest::RefusedPort;
using facadetest::SettledArrivals;
using facadetest::ValuesOf;
using namespace tqpserver;

// Calls the daemon's server requests against a TestServer and checks both ends: the codes and
// outputs the caller gets, and the records the server decoded. A test sets an answer where it
// needs one, makes the call, then picks its command out of SettledArrivals with ValuesOf.
// RefusedPort plays the server that cannot be reached, and captured stderr gives the log lines.
// The connectToPellora tests add a client registry on a loop thread, whose records decide whether
// a held token is refreshed or a new session is started.
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    // The search goes on behind each hit, so matches do not overlap: "aa" is found twice in
    // "aaaa". An empty search text would never move on.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// gtest builds a new fixture for each test, so no answers or arrivals carry over from the test
// before.
class ServerFacadeTest : public ::testing::Test {
protected:
    // Runs once per suite, and once more for ConnectToPelloraTest, which inherits it. The tests
    // that read log lines from stderr depend on it.
    static void SetUpTestSuite() { InitializeLog("server_facade_test", LOG_DEBUG); }

    void SetUp() override { server_.start(); }

    std::string host() const { return server_.address(); }
    uint16_t port() const { return server_.port(); }

    TestServer server_;
};

// ---- print request ----

TEST_F(ServerFacadeTest, PrintRequestSendsTheFixedValuesAndReturnsTheAnswer)
{
    PrintRequestAnswer answer;
    // The return value tells whether the exchange worked, printResult what the server decided, so
    // a wrong-driver answer still comes with status 0.
    answer.result = trans::PRINT_RES_WRONG_DRIVER_SOFT;
    answer.ticketId = "T-100";
    server_.setAnswer(kCmdPrintRequest, answer);

    std::string ticket;
    int printResult = -1;
    // Neighbouring arguments of one type differ, so that a swap shows: q-1 must arrive as the
    // queue, d-9 as the driver, cfg-3 as the configuration, and 12 and 4 as the OS version.
    const int status = printRequest(host(), port(), L"j\u00fcrgen", L"CORP", L"Report \u20ac.pdf", "q-1", "d-9",
                                    L"Laser 5000", ticket, "cfg-3", 7, "00:11:22:33:44:55", 12, 4, printResult);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(ticket, "T-100");
    EXPECT_EQ(printResult, trans::PRINT_RES_WRONG_DRIVER_SOFT);

    const auto requests = ValuesOf<PrintRequestArrival>(SettledArrivals(server_), kCmdPrintRequest);
    ASSERT_EQ(requests.size(), 1u);
    const trans::PrintRequest& r = requests[0].request;
    EXPECT_EQ(r.version, 11);
    EXPECT_EQ(r.userName, L"j\u00fcrgen");
    EXPECT_EQ(r.domain, L"CORP");
    EXPECT_EQ(r.documentName, L"Report \u20ac.pdf");
    EXPECT_EQ(r.macAddress, "00:11:22:33:44:55");
    EXPECT_EQ(r.queueId, "q-1");
    EXPECT_EQ(r.driverId, "d-9");
    EXPECT_EQ(r.configurationId, "cfg-3");
    EXPECT_EQ(r.field8, "");
    EXPECT_EQ(r.field9, "");
    EXPECT_EQ(r.platformCode, 1);
    EXPECT_EQ(r.osMajorVersion, 12u);
    EXPECT_EQ(r.osMinorVersion, 4u);
    EXPECT_EQ(r.field13, 0);
    EXPECT_EQ(r.field14, 0);
    EXPECT_EQ(r.field15, 9);
    EXPECT_EQ(r.field25, 1);
    // Compared with the function's own result, so the test does not depend on the language of the
    // machine.
    EXPECT_EQ(r.languageCode, i18n::getLanguageCode());
    EXPECT_EQ(r.field22, L"Laser 5000");
    EXPECT_EQ(r.sessionId, 7u);
    EXPECT_EQ(r.field18, 0u);
    EXPECT_EQ(r.field19, 0);
    // A constant, not the time of the call.
    EXPECT_EQ(r.dateTime, "20100901134814.094399+120");
    EXPECT_FALSE(r.field21);
    // Must hold before the first character is read. Only the leading backslash of this value is
    // pinned down.
    ASSERT_FALSE(r.field23.empty());
    EXPECT_EQ(r.field23[0], L'\\');
    EXPECT_EQ(r.field24, L"j\u00fcrgen");
    EXPECT_EQ(r.field26, 0);
    EXPECT_EQ(r.field27, "");
    EXPECT_FALSE(r.field28);
    EXPECT_EQ(r.field29, 0);
    EXPECT_EQ(r.field30, L"");
    EXPECT_EQ(r.driverOS, 1);
    EXPECT_EQ(r.field32, 2);
    EXPECT_EQ(r.field33, 0);
    EXPECT_FALSE(r.field34);  // no status callback
}

// A failed exchange still writes the (empty) ticket and result into the outputs.
TEST_F(ServerFacadeTest, PrintRequestWithoutAnswerOverwritesTheOutputsAndReturnsOne)
{
    PrintRequestAnswer drop;
    drop.mode = PrintRequestAnswer::Mode::Drop;
    server_.setAnswer(kCmdPrintRequest, drop);
    RefusedPort refused;

    struct Case {
        const char* name;
        uint16_t port;
    };
    for (const Case& c : {Case{"no reply record", port()}, Case{"no connection", refused.port()}}) {
        SCOPED_TRACE(c.name);
        // Neither start value can pass the checks below, so an output left untouched is noticed.
        std::string ticket = "stale-ticket";
        int printResult = 77;
        // gtest allows one stderr capture at a time, so each pass has to end its own before the
        // next begins.
        testing::internal::CaptureStderr();
        const int status = printRequest(host(), c.port, L"u", L"d", L"doc", "q", "", L"m", ticket, "", 0xFFFFFFFFu,
                                        "mac", 12, 0, printResult);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(ticket, "");
        // Callers must look at the status first, since on failure printResult is simply 0.
        EXPECT_EQ(printResult, 0);
        EXPECT_NE(log.find("Print request failed"), std::string::npos) << log;
    }
}

// ---- spool done ----

TEST_F(ServerFacadeTest, PrintSpoolDoneSendsTheJobDataUnderTheTicket)
{
    testing::internal::CaptureStderr();
    // 0x0102 is 258, and only its low byte, 2, goes out as the duplex value. The size of 100000
    // needs more than 16 bits, so a field that is too narrow would show.
    const int status = printSpoolDone(host(), port(), "T-5", 12, 100000, 9, 0x0102, 1, 0, 1);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("Spool done completet for ticket T-5"), std::string::npos) << log;
    const auto arrivals = SettledArrivals(server_);
    const auto spoolDones = ValuesOf<SpoolDoneArrival>(arrivals, kCmdPrintSpoolDone);
    ASSERT_EQ(spoolDones.size(), 1u);
    const SpoolDoneArrival& s = spoolDones[0];
    EXPECT_EQ(s.ticketId, "T-5");
    EXPECT_EQ(s.pages, 12);
    EXPECT_EQ(s.jobSize, 100000u);
    EXPECT_EQ(s.paper, 9);
    EXPECT_EQ(s.duplex, 2);  // the low byte
    EXPECT_EQ(s.colour, 1);
    EXPECT_EQ(s.handoverPreference, trans::HandoverPreferenceNone);
    EXPECT_EQ(s.field8, 1);
    EXPECT_EQ(s.versionByte, 4);
    EXPECT_EQ(s.field9, "");
}

TEST_F(ServerFacadeTest, PrintSpoolDoneWithoutServerReturnsOne)
{
    RefusedPort refused;
    testing::internal::CaptureStderr();
    const int status = printSpoolDone(host(), refused.port(), "T-6", 1, 10, 9, 0, 0, 0, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(log.find("Spool done failed for ticket T-6"), std::string::npos) << log;
}

// ---- reports of a running print ----

TEST_F(ServerFacadeTest, PrintingCommencedKindsMapToTheirResults)
{
    struct Case {
        int kind;
        char result;
    };
    // Kinds 0, 1 and 2 have results of their own: 0, 8 and 2. The others tried, 3, 5 and the
    // negative -1, all end in 3.
    const std::vector<Case> cases = {{0, 0}, {1, 8}, {2, 2}, {3, 3}, {5, 3}, {-1, 3}};
    // The kind is part of the ticket, for example "T--1" for -1, so the check by index below also
    // proves that the reports arrived in the order of the calls.
    for (const Case& c : cases)
        sendPrintingCommenced2(host(), port(), "T-" + std::to_string(c.kind), c.kind);

    const auto reports = ValuesOf<PrintingCommencedArrival>(SettledArrivals(server_), kCmdPrintingCommenced);
    ASSERT_EQ(reports.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].kind);
        EXPECT_EQ(reports[i].ticketId, "T-" + std::to_string(cases[i].kind));
        EXPECT_EQ(reports[i].result, cases[i].result);
    }
}

// The last argument travels as the value and has no effect on the result. 513 does not fit in one
// byte, so a cut-down value would arrive as 1.
TEST_F(ServerFacadeTest, PrintingFinishedAlwaysSendsResultFour)
{
    sendPrintingFinished2(host(), port(), "T-1", 0);
    sendPrintingFinished2(host(), port(), "T-2", 513);

    const auto reports = ValuesOf<PrintingFinishedArrival>(SettledArrivals(server_), kCmdPrintingFinished);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].ticketId, "T-1");
    EXPECT_EQ(reports[0].value, 0);
    EXPECT_EQ(reports[0].result, 4);
    EXPECT_EQ(reports[1].ticketId, "T-2");
    EXPECT_EQ(reports[1].value, 513);
    EXPECT_EQ(reports[1].result, 4);
}

// 70000 does not fit in 16 bits and -2 needs a sign, so the first beat checks the width and
// signedness of both values. The form with the 2 sends the same command but returns no code.
TEST_F(ServerFacadeTest, HeartbeatCarriesTicketAndValues)
{
    EXPECT_EQ(sendHeartBeat(host(), port(), "T-3", 70000, -2), 0);
    sendHeartBeat2(host(), port(), "T-4", 0, 0);

    const auto beats = ValuesOf<HeartBeatArrival>(SettledArrivals(server_), kCmdHeartBeat);
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0].ticketId, "T-3");
    EXPECT_EQ(beats[0].value, 70000u);
    EXPECT_EQ(beats[0].value2, -2);
    EXPECT_EQ(beats[1].ticketId, "T-4");
    EXPECT_EQ(beats[1].value, 0u);
    EXPECT_EQ(beats[1].value2, 0);
}

// Without a server: the reports give 2, the heartbeat 1, and the void forms return.
TEST_F(ServerFacadeTest, ReportsWithoutServerGiveTheirFailureCodes)
{
    RefusedPort refused;
    // These forms take the result itself and return a code; the ones ending in 2 below take a kind
    // or just the value, and return nothing.
    EXPECT_EQ(sendPrintingCommenced(host(), refused.port(), "T", trans::SendJobResult{0}), 2);
    EXPECT_EQ(sendPrintingFinished(host(), refused.port(), "T", 0, trans::SendJobResult{4}), 2);
    EXPECT_EQ(sendHeartBeat(host(), refused.port(), "T", 0, 0), 1);
    sendPrintingCommenced2(host(), refused.port(), "T", 0);
    sendPrintingFinished2(host(), refused.port(), "T", 0);
    sendHeartBeat2(host(), refused.port(), "T", 0, 0);
}

// ---- print-log upload ----

PrintLogEntryUploadData Entry(int sno, const std::wstring& user, const std::string& ticket, int32_t jobType)
{
    PrintLogEntryUploadData entry;
    // The number is also worked into the document name and printer id, "Doc 1" and "q-1" for 1, so
    // entries that change places are noticed.
    entry.sno = sno;
    trans::CRPrintJob& e = entry.job;
    e.userName = user;
    e.domain = L"CORP";
    e.documentName = L"Doc " + std::to_wstring(sno);
    e.macAddress = "00:11:22:33:44:55";
    e.printerId = "q-" + std::to_string(sno);
    e.driverId = "d-1";
    e.configId = "c-1";
    e.ticketId = ticket;
    e.pages = 3;
    e.jobSize = 100000;
    e.paper = 9;
    e.duplex = 1;
    e.colour = 2;
    // Three different times, so that swapped fields show.
    e.timeCreated = 1700000000;
    e.timeBegan = 1700000030;
    e.timeFinished = 1700000031;
    e.jobType = trans::EPrintJobType{jobType};
    return entry;
}

// Here 1 means success and 0 failure, the reverse of the print request and spool done calls, which
// return 0 when all went well.
TEST_F(ServerFacadeTest, UploadSendsEveryEntryInOneBatch)
{
    // The second entry has an empty ticket and another job type; both must arrive as they are, in
    // the order given.
    const std::vector<PrintLogEntryUploadData> entries = {Entry(1, L"j\u00fcrgen", "T-1", 0),
                                                          Entry(2, L"bob", "", 4)};
    EXPECT_EQ(uploadPrintLogEntries(host(), port(), entries), 1);

    const auto uploads = ValuesOf<PrintLogsArrival>(SettledArrivals(server_), kCmdPrintLogs);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].count, 2);
    ASSERT_TRUE(uploads[0].jobs);
    ASSERT_EQ(uploads[0].jobs->size(), 2u);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const trans::CRPrintJob& e = entries[i].job;
        const trans::CRPrintJob& job = uploads[0].jobs->at(i);
        EXPECT_EQ(job.userName, e.userName);
        EXPECT_EQ(job.domain, e.domain);
        EXPECT_EQ(job.documentName, e.documentName);
        EXPECT_EQ(job.macAddress, e.macAddress);
        EXPECT_EQ(job.printerId, e.printerId);
        EXPECT_EQ(job.driverId, e.driverId);
        EXPECT_EQ(job.configId, e.configId);
        // Entry does not set the fields from here to languageCode, so they are checked against
        // constants. The language is a fixed en-us, while the print request sends the value of
        // getLanguageCode.
        EXPECT_EQ(job.platformCode, 1);
        EXPECT_EQ(job.value9, 1u);
        EXPECT_EQ(job.value10, 1u);
        EXPECT_EQ(job.value11, 0);
        EXPECT_EQ(job.value12, 0);
        EXPECT_EQ(job.value13, 9);
        EXPECT_EQ(job.value24, 1);
        EXPECT_EQ(job.languageCode, L"en-us");
        EXPECT_EQ(job.ticketId, e.ticketId);
        EXPECT_EQ(job.pages, e.pages);
        EXPECT_EQ(job.jobSize, e.jobSize);
        EXPECT_EQ(job.paper, e.paper);
        EXPECT_EQ(job.duplex, e.duplex);
        EXPECT_EQ(job.colour, e.colour);
        EXPECT_EQ(job.timeCreated, e.timeCreated);
        EXPECT_EQ(job.timeBegan, e.timeBegan);
        EXPECT_EQ(job.timeFinished, e.timeFinished);
        EXPECT_EQ(job.value26, "");
        EXPECT_EQ(job.jobType, e.jobType);
    }
}

// No rows make no connection; the upload counts as done.
TEST_F(ServerFacadeTest, UploadOfNoEntriesSendsNothingAndSucceeds)
{
    EXPECT_EQ(uploadPrintLogEntries(host(), port(), {}), 1);
    EXPECT_TRUE(SettledArrivals(server_).empty());
}

TEST_F(ServerFacadeTest, UploadWithoutServerReturnsZero)
{
    RefusedPort refused;
    EXPECT_EQ(uploadPrintLogEntries(host(), refused.port(), {Entry(1, L"alice", "T", 0)}), 0);
}

// ---- client session ----

TEST_F(ServerFacadeTest, SessionRequestsGiveTheirCodes)
{
    RefusedPort refused;
    std::string token = "unchanged";

    // With no answer set, the server accepts the refresh. 0 means the session is still good, 1
    // that it was refused or that the reply held no record, and 2 that no connection was made.
    EXPECT_EQ(refreshClientSession17(host(), port(), "tok"), 0);
    server_.setAnswer(kCmdRefreshClientSession, RefreshAnswer{RefreshAnswer::Mode::Invalid});
    EXPECT_EQ(refreshClientSession17(host(), port(), "tok"), 1);
    server_.setAnswer(kCmdRefreshClientSession, RefreshAnswer{RefreshAnswer::Mode::NoRecord});
    EXPECT_EQ(refreshClientSession17(host(), port(), "tok"), 1);
    EXPECT_EQ(refreshClientSession17(host(), refused.port(), "tok"), 2);

    StartSessionAnswer drop;
    drop.mode = StartSessionAnswer::Mode::Drop;
    server_.setAnswer(kCmdStartClientSession, drop);
    // Both ways of failing give 2 but treat the token differently: without a reply it keeps its
    // old value, without a connection it is emptied. Callers must go by the code and not by the
    // token.
    EXPECT_EQ(startClientSession17(host(), port(), L"u", L"d", L"", L"", "", 1, 0, 0, "", true, 0, 0, "v", "m",
                                   token),
              2);
    EXPECT_EQ(token, "unchanged");
    EXPECT_EQ(startClientSession17(host(), refused.port(), L"u", L"d", L"", L"", "", 1, 0, 0, "", true, 0, 0, "v",
                                   "m", token),
              2);
    EXPECT_EQ(token, "");
}

// A client registry served by a real run loop on its own thread, as in the daemon.
class ConnectToPelloraTest : public ServerFacadeTest {
protected:
    void SetUp() override
    {
        ServerFacadeTest::SetUp();
        main_ = std::make_unique<testutil::LoopThread>();
        loop_ = &main_->loop();
        // Set before the registry is initialised on that loop.
        SetMainRunLoop(loop_);
        int err = -1;
        // The registry is initialised on the loop's own thread. The call waits for the lambda,
        // which is why it may write to the local err.
        ASSERT_TRUE(loop_->invokeAndWait([&] { err = ClientManagementInitialise(*loop_); }));
        ASSERT_EQ(err, 0);
    }

    void TearDown() override
    {
        // The order matters. The loop stops first, so nothing runs on it while the registry is
        // taken down from this thread. The global pointer is cleared before the loop it points to
        // is destroyed. The peer ends close last, so no client seems to hang up while the loop
        // still runs.
        main_->stop();
        ClientManagementTerminate();
        SetMainRunLoop(nullptr);
        main_.reset();
        for (int fd : peers_)
            close(fd);
    }

    // A command connection of `session` holding `token`; returns its descriptor.
    int addClient(uint32_t session, const std::optional<std::string>& token, bool listening = false)
    {
        testutil::SocketPair pair;
        peers_.push_back(pair.peer.release());
        // Released from the pair, which would otherwise close the descriptor on return while the
        // client record still uses it.
        const int ours = pair.ours.release();
        EXPECT_TRUE(loop_->invokeAndWait([&] {
            ClientState* record = nullptr;
            // A failed assertion leaves only the lambda, before the null record is touched.
            // Creating and filling the record in one call on the loop keeps other work there from
            // seeing it half filled.
            ASSERT_EQ(ClientCreate(ours, &record), 0);
            record->fSessionID = session;
            record->fToken = token;
            record->fListening = listening;
        }));
        return ours;
    }

    std::unique_ptr<testutil::LoopThread> main_;
    // Points into main_, so it is valid only from SetUp until TearDown resets main_.
    platform::RunLoop* loop_ = nullptr;
    // The far ends of the clients' socket pairs, owned as plain descriptors until TearDown closes
    // them.
    std::vector<int> peers_;
};

TEST_F(ConnectToPelloraTest, WithoutAClientOfTheSessionStartsANewSession)
{
    addClient(7, std::string("token-of-a-listener"), true);  // listeners do not count
    addClient(8, std::string("token-of-another-session"));
    StartSessionAnswer answer;
    answer.token = L"fresh-token";
    server_.setAnswer(kCmdStartClientSession, answer);

    testing::internal::CaptureStderr();
    const auto token = connectToPellora(host(), port(), L"j\u00fcrgen", L"CORP", 7, "00:11:22:33:44:55");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(token, std::optional<std::string>("fresh-token"));
    const auto arrivals = SettledArrivals(server_);
    // A refresh in this list would mean that one of the two other clients' tokens had been picked
    // up.
    EXPECT_EQ(CommandsOf(arrivals), std::vector<int>{kCmdStartClientSession});
    const auto starts = ValuesOf<ClientSessionInfo>(arrivals, kCmdStartClientSession);
    ASSERT_EQ(starts.size(), 1u);
    const ClientSessionInfo& s = starts[0];
    EXPECT_EQ(arrivals[0].version, 2);
    EXPECT_EQ(s.userName, L"j\u00fcrgen");
    EXPECT_EQ(s.domain, L"CORP");
    EXPECT_EQ(s.field3, L"");
    EXPECT_EQ(s.field4, L"");
    EXPECT_EQ(s.sessionId, 7u);
    EXPECT_EQ(s.field6, 0u);
    EXPECT_EQ(s.field7, 0u);
    EXPECT_EQ(s.field8, "");
    EXPECT_TRUE(s.field9);
    EXPECT_EQ(s.field10, 0u);
    EXPECT_EQ(s.field11, 0u);
    EXPECT_EQ(s.field12, "");
    EXPECT_EQ(s.clientVersion, "2.0.19067.0");
    EXPECT_EQ(s.macAddress, std::optional<std::string>("00:11:22:33:44:55"));
    EXPECT_NE(log.find("Try to create session for session 7"), std::string::npos) << log;
    // The log may name the session but must not contain its token.
    EXPECT_EQ(log.find("fresh-token"), std::string::npos) << log;
}

TEST_F(ConnectToPelloraTest, AHeldTokenIsRefreshedOrReplaced)
{
    struct Case {
        const char* name;
        RefreshAnswer::Mode refresh;
        const char* expected;
        std::vector<int> commands;
    };
    const std::vector<Case> cases = {
        {"valid", RefreshAnswer::Mode::Valid, "held-token", {kCmdRefreshClientSession}},
        {"refused", RefreshAnswer::Mode::Invalid, "fresh-token",
         {kCmdRefreshClientSession, kCmdStartClientSession}},
        {"no answer", RefreshAnswer::Mode::NoRecord, "fresh-token",
         {kCmdRefreshClientSession, kCmdStartClientSession}},
    };
    const int sock = addClient(5, std::string("held-token"));
    StartSessionAnswer answer;
    answer.token = L"fresh-token";
    server_.setAnswer(kCmdStartClientSession, answer);

    // The server's arrivals pile up over the passes, so each pass looks only at those behind the
    // earlier ones. seen is 0, 1 and 3 at the start of the passes, which leaves 1, 2 and 2 new
    // arrivals.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.setAnswer(kCmdRefreshClientSession, RefreshAnswer{c.refresh});

        testing::internal::CaptureStderr();
        const auto token = connectToPellora(host(), port(), L"alice", L"CORP", 5, "mac");
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(token, std::optional<std::string>(c.expected));
        const auto arrivals = SettledArrivals(server_);
        const std::vector<tqpserver::Arrival> fresh(arrivals.begin() + static_cast<long>(seen), arrivals.end());
        seen = arrivals.size();
        EXPECT_EQ(CommandsOf(fresh), c.commands);
        const auto refreshes = ValuesOf<RefreshArrival>(fresh, kCmdRefreshClientSession);
        ASSERT_EQ(refreshes.size(), 1u);
        // The later passes expect the held token again although the one before may have returned
        // fresh-token: connectToPellora hands a new token to its caller and leaves the client's
        // record as it was.
        EXPECT_EQ(refreshes[0].token, L"held-token");
        // The log names the descriptor of the client whose token is used, which is why addClient
        // returns it.
        EXPECT_NE(log.find("Current state sock for session 5 is " + std::to_string(sock)), std::string::npos)
            << log;
        EXPECT_EQ(log.find("held-token"), std::string::npos) << log;
        EXPECT_EQ(log.find("fresh-token"), std::string::npos) << log;
    }
}

// A refresh that cannot reach the server does not end the attempt: a new session is still tried,
// and only then is there no token. Counting the log lines shows that each step is made once,
// without a retry.
TEST_F(ConnectToPelloraTest, WithoutServerGivesNoToken)
{
    addClient(5, std::string("held-token"));
    RefusedPort refused;

    testing::internal::CaptureStderr();
    const auto token = connectToPellora(host(), refused.port(), L"alice", L"CORP", 5, "mac");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(token, std::nullopt);
    EXPECT_EQ(Count(log, "Client refresh not successful could not contact server"), 1u) << log;
    EXPECT_EQ(Count(log, "Session could not be created, could not contact server"), 1u) << log;
}

// An empty token is no token: nothing to refresh.
TEST_F(ConnectToPelloraTest, AnEmptyHeldTokenIsNotRefreshed)
{
    addClient(5, std::string(""));
    const auto token = connectToPellora(host(), port(), L"alice", L"CORP", 5, "mac");
    ASSERT_TRUE(token.has_value());
    // The same single command as for a session without a client.
    EXPECT_EQ(CommandsOf(SettledArrivals(server_)), std::vector<int>{kCmdStartClientSession});
}

} // namespace
