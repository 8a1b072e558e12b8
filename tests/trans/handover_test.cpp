// Job hand-over (commands 23, 24, 25) with three parties on loopback: the
// test server orders it, the holder sends the job, the hand-over point stores
// it; and the peer heartbeat (43, 44).
#include "tests/trans/OnePeer.h"
#include "tests/trans/Workstation.h"

#include "tests/support/tqpserver/HandoverHandlers.h"
#include "tests/support/tqpserver/TestServer.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <poll.h>

namespace {

namespace fs = std::filesystem;
using pushtest::fileBytes;
using pushtest::patternBytes;
using pushtest::widen;
using pushtest::Workstation;
using trans::CTQPCommClass;

// Moves a job from one Workstation to another and checks the stored file, the return values, the
// log and the result the server hears. holderServes and pointServes queue the two serving sides
// and return futures; order() then pushes command 23, on which the holder contacts the point with
// command 24 and reports back. Both sides are queued before order(), so that someone serves the
// connections when they come. They leave their findings in fixture members, read after get() on
// the future. Some tests replace a party with a raw peer, a bare listening socket or a closed
// port; the heartbeat tests need no fixture.
class HandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.start();
        server.setWorkstation("127.0.0.1", holder.port());
    }

    // The holder serves command 23 as the daemon does.
    std::shared_future<int> holderServes(const std::string& jobPath)
    {
        // jobPath is captured by value, because the lambda can run after this method has returned
        // and its reference parameter has gone.
        return holder.serveNext([this, jobPath](CTQPCommClass& connection) {
            // Negative values mark a failure before the transfer, so they cannot be confused with
            // the 0, 1 or 2 that sendHandOverTicketFile returns.
            if (connection.getseqNumber() != 23)
                return -1;
            std::string ticket;
            if (connection.getHandOverSendTicketFileRequest(ticket) != 0)
                return -2;
            holderTicket = ticket;
            const int sent = connection.sendHandOverTicketFile(widen(jobPath), "127.0.0.1", server.port(),
                                                               L"J\u00fcrgen", L"Report.pdf", holderLog.callback());
            // Kept beside the return value, which is too coarse: 1 can mean a refusal, a missing
            // path or no connection, and 0 does not prove that the job was stored.
            holderResult = connection.handOverResult();
            return sent;
        });
    }

    // The hand-over point serves command 24 as the daemon does.
    std::shared_future<int> pointServes(bool accept, const std::string& path)
    {
        return point.serveNext([this, accept, path](CTQPCommClass& connection) {
            if (connection.getseqNumber() != 24)
                return -1;
            // The request must be read first; the next call answers it with the acceptance or
            // refusal and then takes the file.
            if (connection.getHandOverTicketFileRequest(pointTicket, pointSize) != 0)
                return -2;
            return connection.getHandOverTicketFile(accept, widen(path), &pointServer, &pointServerPort, &pointUser,
                                                    &pointDocument, pointLog.callback());
        });
    }

    // Sends a fixed ticket id and returns the result of the push alone; how the transfer ended
    // comes from the futures. The port of the point is a parameter so that a test can name one
    // that is closed or never answers.
    int order(bool flag, uint16_t pointPort)
    {
        return tqpserver::pushHandOverRequest(server, "127.0.0.1", holder.port(), "ticket-9", "127.0.0.1", pointPort,
                                              flag);
    }

    // For tests with a single transfer; those that loop pass a running index to waitFor
    // themselves.
    std::optional<tqpserver::HandOverResultArrival> reported()
    {
        return server.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult);
    }

    // Also keeps the content in jobBytes for the later comparison. Each call replaces it, so it
    // describes the job created last.
    std::string job(const std::string& name, size_t size)
    {
        const std::string path = holderDir.path() + "/" + name;
        jobBytes = patternBytes(size);
        pushtest::writeFile(path, jobBytes);
        return path;
    }

    tqpserver::TestServer server;
    transtest::TempDir holderDir;
    transtest::TempDir pointDir;
    Workstation holder;
    Workstation point;
    std::vector<uint8_t> jobBytes;

    transtest::StatusLog holderLog;
    std::string holderTicket;
    // What the holder's handOverResult() told after its last attempt.
    std::optional<trans::handOverRequestResult> holderResult;
    transtest::StatusLog pointLog;
    std::string pointTicket;
    unsigned int pointSize = 0;
    std::string pointServer;
    unsigned short pointServerPort = 0;
    std::wstring pointUser;
    std::wstring pointDocument;
};

TEST_F(HandOver, JobMovesByteIdenticalToExactlyTheGivenPath)
{
    struct Case {
        bool flag;
        std::string target;
    };
    // The holder's request is version 1: its flag byte is not read, so no
    // ".cab" is added, and no extension of the sender's is put on the name.
    size_t nth = 0;
    // The targets cover a name without an extension and one that already has two, and neither may
    // be changed. The flag differs as well, which decides whether the holder's file stays.
    for (const Case& c : {Case{false, "Pellora-6f1c"}, Case{true, "held.job.ps"}}) {
        SCOPED_TRACE(c.target);
        const std::string jobPath = job("Pellora-job-" + c.target, 25000);
        const std::string target = pointDir.path() + "/" + c.target;
        auto stored = pointServes(true, target);
        auto sent = holderServes(jobPath);
        ASSERT_EQ(order(c.flag, point.port()), 0);

        // Waiting for both futures comes before any check: afterwards the file is complete and the
        // members filled by the two lambdas can be read.
        EXPECT_EQ(sent.get(), 0);
        EXPECT_EQ(stored.get(), 0);
        EXPECT_EQ(fileBytes(target), jobBytes);
        EXPECT_FALSE(fs::exists(target + ".cab"));
        EXPECT_EQ(fs::exists(jobPath), !c.flag) << "the flag removes the job file";

        // The index runs on over the loop because the server keeps the report of the first
        // transfer.
        const auto report = server.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult, nth++);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->result, trans::HANDOVER_OK);
        EXPECT_EQ(holderResult, std::optional(trans::HANDOVER_OK));
        EXPECT_EQ(report->ticketId, "ticket-9");
        EXPECT_EQ(report->handOverPointHost, "127.0.0.1");
        EXPECT_EQ(report->peer, "127.0.0.1");

        EXPECT_EQ(holderTicket, "ticket-9");
        EXPECT_EQ(pointTicket, "ticket-9");
        // The size was announced in the command 24 request, before any byte of the file, and has
        // to match the job written above.
        EXPECT_EQ(pointSize, 25000u);
        EXPECT_EQ(pointServer, "127.0.0.1");
        EXPECT_EQ(pointServerPort, server.port());
        EXPECT_EQ(pointUser, L"J\u00fcrgen");
        EXPECT_EQ(pointDocument, L"Report.pdf");
        EXPECT_TRUE(holderLog.entries.empty());
        fs::remove(target);
    }
}

TEST_F(HandOver, RefusalIsReportedAsTwoAndTheFlagRemovesTheJob)
{
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        const std::string jobPath = job(flag ? "flagged" : "kept", 5000);
        const std::string target = pointDir.path() + "/refused";
        auto answered = pointServes(false, target);
        auto sent = holderServes(jobPath);
        ASSERT_EQ(order(flag, point.port()), 0);

        // The two sides see a refusal differently: the holder returns 1, while the point returns 0
        // because it answered as it was told to.
        EXPECT_EQ(sent.get(), 1);
        EXPECT_EQ(answered.get(), 0);
        EXPECT_FALSE(fs::exists(target));
        // With the flag set the job is deleted even though nobody received it; without the flag it
        // stays.
        EXPECT_EQ(fs::exists(jobPath), !flag);
        const auto report = server.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult,
                                                                             flag ? 1 : 0);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->result, trans::HANDOVER_TRANSFER_DENIED);
        EXPECT_EQ(holderResult, std::optional(trans::HANDOVER_TRANSFER_DENIED));
        ASSERT_FALSE(holderLog.entries.empty());
        EXPECT_EQ(holderLog.entries.back().text,
                  "CTQPCommClass::sendHandOverTicketFile handover point refused to receive file transfer "
                  "(HANDOVER_TRANSFER_DENIED)");
        EXPECT_EQ(holderLog.entries.back().level, 3);
        // Emptied so that the next round cannot pass on the entry left by this one.
        holderLog.entries.clear();
    }
}

TEST_F(HandOver, FailureToStoreIsResultFiveAndTheHolderStillReturnsZero)
{
    const std::string jobPath = job("job", 12000);
    // The folder does not exist, so the point accepts the job and fails only when it has to store
    // it.
    const std::string target = pointDir.path() + "/missing-folder/job";
    auto stored = pointServes(true, target);
    auto sent = holderServes(jobPath);
    ASSERT_EQ(order(false, point.port()), 0);

    // The holder returns 0 because its part, sending the file, went through. That storing failed
    // is known from the point's answer and is visible in handOverResult() and in the report, not
    // in the return value.
    EXPECT_EQ(sent.get(), 0);
    EXPECT_EQ(stored.get(), 1);
    const auto report = reported();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result, trans::HANDOVER_FAIL);
    EXPECT_EQ(holderResult, std::optional(trans::HANDOVER_FAIL)) << "returned 0, yet the job was not stored";
    ASSERT_FALSE(holderLog.entries.empty());
    EXPECT_EQ(holderLog.entries.back().text, "CTQPCommClass::sendHandOverTicketFile failed (HANDOVER_FAIL)");
    ASSERT_FALSE(pointLog.entries.empty());
    EXPECT_EQ(pointLog.entries.back().text, "CTQPCommClass::getHandOverTicketFile failed");
}

TEST_F(HandOver, MissingOrUnreadableJobFile)
{
    struct Case {
        std::string path;
        int returned;
        trans::handOverRequestResult result;
        const char* text;
    };
    // An empty path and a path that leads nowhere are different failures: the first returns 1, the
    // second 2, each with its own result code.
    const Case cases[] = {
        {"", 1, trans::HANDOVER_NO_TICKET_FILE,
         "CTQPCommClass::sendHandOverTicketFile print job not found on client (HANDOVER_NO_TICKET_FILE)"},
        {holderDir.path() + "/no-such-job", 2, trans::HANDOVER_TICKET_FILE_UNREADABLE,
         "CTQPCommClass::sendHandOverTicketFile unable to open print job file (HANDOVER_NO_TICKET_FILE)"},
    };
    uint16_t pointPort = 0;
    // Listens but never accepts. The kernel still completes a connection and queues it, so an
    // attempt by the holder would make the socket readable.
    transtest::Fd pointListening = commtest::listenLoopback(pointPort);
    size_t nth = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto sent = holderServes(c.path);
        ASSERT_EQ(order(true, pointPort), 0);
        EXPECT_EQ(sent.get(), c.returned);
        const auto report =
            server.waitFor<tqpserver::HandOverResultArrival>(tqpserver::kCmdHandOverResult, nth++);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->result, c.result);
        EXPECT_EQ(holderResult, std::optional(c.result));
        ASSERT_FALSE(holderLog.entries.empty());
        EXPECT_EQ(holderLog.entries.back().text, c.text);
        holderLog.entries.clear();
    }
    // A timeout of 0 is enough, since the holder has finished by now and any connection would
    // already be queued.
    pollfd entry{pointListening.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the hand-over point was contacted";
}

TEST_F(HandOver, JobOfFourGibibytesIsRefusedNotCut)
{
    const std::string jobPath = holderDir.path() + "/huge";
    {
        // The block closes the stream, so the empty file exists and is no longer open when it is
        // resized.
        std::ofstream create(jobPath);
    }
    // 4 << 30 is 4294967296, one more than 32 bits can hold, and cut to 32 bits the size would be
    // 0. The 64-bit operand keeps the shift itself from overflowing.
    fs::resize_file(jobPath, uint64_t(4) << 30); // sparse
    uint16_t pointPort = 0;
    transtest::Fd pointListening = commtest::listenLoopback(pointPort);
    auto sent = holderServes(jobPath);
    ASSERT_EQ(order(true, pointPort), 0);

    EXPECT_EQ(sent.get(), 2);
    const auto report = reported();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result, trans::HANDOVER_TICKET_FILE_UNREADABLE);
    EXPECT_EQ(holderResult, std::optional(trans::HANDOVER_TICKET_FILE_UNREADABLE));
    pollfd entry{pointListening.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "the hand-over point was contacted";
    // The flag is set in this order, yet the file must survive, unlike after a refusal, where the
    // flagged job is removed.
    EXPECT_TRUE(fs::exists(jobPath)) << "a job that was never sent stays";
}

TEST_F(HandOver, UnreachableHandOverPointIsResultOne)
{
    commtest::ClosedPort closed;
    const std::string jobPath = job("job", 100);
    auto sent = holderServes(jobPath);
    ASSERT_EQ(order(false, closed.port()), 0);
    // The same return value as for a refusal; HANDOVER_NO_CONNECTION below is what tells the two
    // apart.
    EXPECT_EQ(sent.get(), 1);
    const auto report = reported();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result, trans::HANDOVER_NO_CONNECTION);
    EXPECT_EQ(holderResult, std::optional(trans::HANDOVER_NO_CONNECTION));
    EXPECT_TRUE(fs::exists(jobPath));
}

// A hand-over point that breaks off: without an answer the outcome is reported as
// broken; an answer the holder cannot read ends in an exception, with no result, and
// an earlier attempt on the same object leaves none behind.
TEST_F(HandOver, HandOverPointThatBreaksOffIsNeverASuccess)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        std::optional<trans::handOverRequestResult> result;
    };
    // The second reply is a record with the right index but no content, so reading the answer byte
    // from it fails. The first case has no reply to read at all.
    const Case cases[] = {
        {"closes without an answer", {}, trans::HANDOVER_HANDOVERPOINT_BROKEN},
        {"answers an empty record", commtest::rawBatch({commtest::Bytes().record(1)}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's Workstation of the same name; this peer sends its fixed reply and
        // keeps the request it received.
        commtest::OnePeer point(c.reply);
        const std::string jobPath = job("job", 2000);
        // Captures locals by reference, so sent.get() has to be reached before the loop body ends
        // and they are destroyed.
        auto sent = holder.serveNext([&](CTQPCommClass& connection) {
            std::string ticket;
            if (connection.getHandOverSendTicketFileRequest(ticket) != 0)
                return -2;
            // A first attempt with an empty path leaves HANDOVER_NO_TICKET_FILE on the object. If
            // the second attempt did not clear it, the unreadable answer would seem to have that
            // result instead of none.
            if (connection.sendHandOverTicketFile(L"", "127.0.0.1", server.port(), L"u", L"d", {}) != 1 ||
                connection.handOverResult() != std::optional(trans::HANDOVER_NO_TICKET_FILE))
                return -3;
            const int result = connection.sendHandOverTicketFile(widen(jobPath), "127.0.0.1", server.port(), L"u",
                                                                 L"d", holderLog.callback());
            holderResult = connection.handOverResult();
            return result;
        });
        ASSERT_EQ(order(false, point.port()), 0);
        // Both cases return 2, so the difference lies in handOverResult(): a broken point in the
        // first, no value in the second.
        EXPECT_EQ(sent.get(), 2);
        EXPECT_FALSE(point.request().empty()) << "the hand-over point was not asked";
        EXPECT_EQ(holderResult, c.result);
        EXPECT_TRUE(fs::exists(jobPath));
    }
}

TEST_F(HandOver, UnreachableServerDoesNotChangeTheOutcome)
{
    // Command 23 names a result port where nobody listens.
    commtest::ClosedPort closed;
    const std::string jobPath = job("job", 3000);
    const std::string target = pointDir.path() + "/job";
    auto stored = pointServes(true, target);
    auto sent = holder.serveNext([&](CTQPCommClass& connection) {
        std::string ticket;
        connection.getHandOverSendTicketFileRequest(ticket);
        // Port 1 is passed on to the point as the server's port and is not used for the report,
        // whose port came with command 23.
        const int sent =
            connection.sendHandOverTicketFile(widen(jobPath), "127.0.0.1", 1, L"u", L"d", trans::StatusCallback());
        holderResult = connection.handOverResult();
        return sent;
    });
    CTQPCommClass push;
    // Pushed directly instead of through order(), because the test has to choose the result port
    // itself. The last argument is the flag, here 0.
    ASSERT_EQ(push.sendHandOverRequest("127.0.0.1", holder.port(), "t", "127.0.0.1", point.port(), closed.port(), 0),
              0);
    EXPECT_EQ(sent.get(), 0);
    EXPECT_EQ(stored.get(), 0);
    EXPECT_EQ(fileBytes(target), jobBytes);
    // The result the holder decided, though the server never heard it.
    EXPECT_EQ(holderResult, std::optional(trans::HANDOVER_OK));
}

// A command 24 request written by hand: its version, its flag byte and the
// name the file transfer carries.
TEST(HandOverPoint, StoresAtTheGivenPathPlusCabOnlyForAFlaggedVersionTwoRequest)
{
    struct Case {
        uint16_t version;
        uint8_t flag;
        const char* suffix;
    };
    // The suffix needs both conditions: a flag in a version 1 request is ignored, and a version 2
    // request without the flag adds nothing.
    for (const Case& c : {Case{1, 1, ""}, Case{2, 0, ""}, Case{2, 1, ".cab"}}) {
        // Gives the cases the labels 11, 20 and 21, version first and flag second.
        SCOPED_TRACE(c.version * 10 + c.flag);
        transtest::TempDir dir;
        Workstation point;
        const std::string target = dir.path() + "/Pellora-1";
        auto stored = point.serveNext([&](CTQPCommClass& connection) {
            std::string ticket;
            unsigned int size = 0;
            if (connection.getHandOverTicketFileRequest(ticket, size) != 0)
                return -2;
            // The four output pointers may be null when the caller does not want the server's
            // address, the user or the document name.
            return connection.getHandOverTicketFile(true, widen(target), nullptr, nullptr, nullptr, nullptr,
                                                    trans::StatusCallback());
        });
        const std::string source = dir.path() + "/source.pdf";
        const std::vector<uint8_t> content = patternBytes(777);
        pushtest::writeFile(source, content);

        trans::CTrans holder("127.0.0.1", point.port());
        ASSERT_TRUE(holder.openConnection(5, trans::StatusCallback()));
        // Plays the holder by hand, and the order is fixed: head and record go out as one request,
        // the acceptance comes back, the file follows, and the stored result ends the exchange.
        holder.setMessage(trans::createSeqMessage(24, c.version));
        // The fields have to be added in the order the point reads them: ticket, size, server host
        // and port, user, document, and the flag last.
        holder.setMessage(CTQPCommClass::buildRecord(1, [&](trans::CTQPMessage& r) {
            r.addString(std::string("ticket"));
            r.addInteger(777);
            r.addString(std::string("192.0.2.1"));
            r.addShort(5000);
            r.addWString(std::wstring(L"user"));
            r.addWString(std::wstring(L"doc"));
            r.addChar(c.flag);
        }));
        ASSERT_TRUE(holder.sendMessages(trans::StatusCallback()));
        ASSERT_TRUE(holder.getMessages(trans::StatusCallback(), nullptr));
        auto accept = holder.getMessageIX(1);
        ASSERT_TRUE(accept);
        // 1 means accepted here. The file may be sent only after this answer, because the point
        // starts to receive once it has given it.
        EXPECT_EQ(accept->getChar(), 1);
        // The name carries an extension of its own; it must not reach the path.
        EXPECT_TRUE(holder.sendFile(widen(source), L"abc.pdf"));
        ASSERT_TRUE(holder.getMessages(trans::StatusCallback(), nullptr));
        auto result = holder.getMessageIX(1);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->getChar(), 1);

        EXPECT_EQ(stored.get(), 0);
        EXPECT_EQ(fileBytes(target + c.suffix), content);
        EXPECT_FALSE(fs::exists(target + ".pdf"));
        EXPECT_FALSE(fs::exists(dir.path() + "/abc.pdf"));
        // With a suffix the plain name must not exist as well; without one it is the stored file
        // itself, so the check is left out.
        if (*c.suffix != '\0') {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST(HandOverPoint, AcceptWithoutPathIsAnExceptionAndReturnsTwo)
{
    Workstation point;
    auto answered = point.serveNext([&](CTQPCommClass& connection) {
        std::string ticket;
        unsigned int size = 0;
        connection.getHandOverTicketFileRequest(ticket, size);
        transtest::StatusLog log;
        // Accepting with an empty path raises an exception inside the call, which catches it, logs
        // it once at level 3 and returns 2.
        const int result = connection.getHandOverTicketFile(true, L"", nullptr, nullptr, nullptr, nullptr,
                                                            log.callback());
        const bool reported = log.entries.size() == 1 &&
                              log.entries[0].text == "CTQPCommClass::getHandOverTicketFile - unknown exception" &&
                              log.entries[0].level == 3;
        // The log is checked inside the lambda, where it lives; -3 separates a wrong entry from a
        // wrong return value.
        return reported ? result : -3;
    });
    CTQPCommClass server;
    const std::vector<uint8_t> data = patternBytes(10);
    // The sender's own result is not looked at, since the test is about what the point returns.
    server.sendHandOverTicketData("t", data.data(), 10, "127.0.0.1", point.port(), "192.0.2.1", 5000, L"u", L"d");
    EXPECT_EQ(answered.get(), 2);
}

TEST(HandOverPoint, MemoryBlockFromTheServerHalf)
{
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        transtest::TempDir dir;
        Workstation point;
        const std::string target = dir.path() + "/Pellora-data";
        auto stored = point.serveNext([&](CTQPCommClass& connection) {
            std::string ticket;
            unsigned int size = 0;
            connection.getHandOverTicketFileRequest(ticket, size);
            return connection.getHandOverTicketFile(accept, widen(target), nullptr, nullptr, nullptr, nullptr,
                                                    trans::StatusCallback());
        });
        CTQPCommClass server;
        const std::vector<uint8_t> data = patternBytes(21000);
        // The block is sent from memory, and the sender learns the decision from its return value:
        // 0 when it was accepted and stored, 1 when it was refused.
        EXPECT_EQ(server.sendHandOverTicketData("t", data.data(), static_cast<uint32_t>(data.size()), "127.0.0.1",
                                                point.port(), "192.0.2.1", 5000, L"u", L"d"),
                  accept ? 0 : 1);
        // The point returns 0 in both rounds, as giving a refusal counts as success; the file
        // shows which round it was.
        EXPECT_EQ(stored.get(), 0);
        EXPECT_EQ(fs::exists(target), accept);
        if (accept) {
            EXPECT_EQ(fileBytes(target), data);
        }
    }
}

// ---- peer heartbeat ----

TEST(PeerHeartbeat, AskedWorkstationConnectsBackWithTheEchoedText)
{
    tqpserver::TestServer server;
    server.start();
    Workstation workstation;
    server.setWorkstation("127.0.0.1", workstation.port());
    // The text ends in a control character to show that the echo is passed on byte for byte.
    ASSERT_EQ(tqpserver::pushHeartbeatRequest(server, "are you there? \x01"), 0);

    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getseqNumber(), 43);
    // The text to echo is not an argument: the connection takes it, and the port to answer to,
    // from the request it received.
    EXPECT_EQ(connection->sendPelloraHeartbeatAnswer(trans::PelloraHeartbeatType(1), "00:11:22:33:44:55", "1.02", 1,
                                                     2, 3, 4),
              0);

    // The answer reaches the server as a command of its own on a new connection, not as a reply on
    // the one that asked.
    auto answer = server.waitFor<tqpserver::HeartbeatAnswerArrival>(tqpserver::kCmdHeartbeatAnswer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "are you there? \x01");
    EXPECT_EQ(answer->type, trans::PelloraHeartbeatType(1));
    EXPECT_EQ(answer->macAddress, "00:11:22:33:44:55");
    EXPECT_EQ(answer->versionText, "1.02");
    EXPECT_EQ(answer->values[0], 1);
    EXPECT_EQ(answer->values[1], 2);
    EXPECT_EQ(answer->values[2], 3);
    EXPECT_EQ(answer->values[3], 4);
    EXPECT_EQ(answer->peer, "127.0.0.1");
}

TEST(PeerHeartbeat, AnswerEndsWithTheEchoedText)
{
    uint16_t answerPort = 0;
    // A plain socket stands in for the server here, so that the raw bytes of the answer can be
    // compared.
    transtest::Fd answers = commtest::listenLoopback(answerPort);
    Workstation workstation;
    CTQPCommClass asker;
    ASSERT_EQ(asker.requestPelloraHeartbeat("T", "127.0.0.1", workstation.port(), answerPort), 0);
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    ASSERT_EQ(connection->sendPelloraHeartbeatAnswer(trans::PelloraHeartbeatType(1), "M", "V", 1, 1, 1, 1), 0);

    transtest::Fd back(::accept4(answers.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto records = commtest::recordsOf(commtest::readBatch(back.get()));
    ASSERT_EQ(records.size(), 2u);
    // One byte of index 0, the length 9 in four bytes with the low byte first, then two 16-bit
    // values, the second being 0x2C, which is 44, the answer command.
    EXPECT_EQ(records[0], std::vector<uint8_t>({0x00, 0x09, 0, 0, 0, 0x01, 0x00, 0x2C, 0x00}));
    // The length counts the head too: 5 for the head, 2 for the type, 3 for each of the three
    // strings and 16 for the four integers make 32, or 0x20. A string is a 16-bit length followed
    // by its characters.
    const std::vector<uint8_t> expected = {0x01, 0x20, 0, 0, 0, // head: index 1, length 32
                                           0x01, 0x00,          // type
                                           0x01, 0x00, 'M',     // MAC address
                                           0x01, 0x00, 'V',     // version text
                                           1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                           0x01, 0x00, 'T'};
    EXPECT_EQ(records[1], expected);
}

TEST(PeerHeartbeat, RequestOfVersionTwoGetsNoAnswer)
{
    uint16_t answerPort = 0;
    transtest::Fd answers = commtest::listenLoopback(answerPort);
    Workstation workstation;
    // The request is built by hand because the test needs version 2 in its head; the port and the
    // text follow in the usual order.
    auto head = trans::createSeqMessage(43, 2);
    auto record = CTQPCommClass::buildRecord(1, [&](trans::CTQPMessage& r) {
        r.addShort(answerPort);
        r.addString(std::string("T"));
    });
    transtest::Fd asker = transtest::connectTo(workstation.port());
    transtest::writeAll(asker.get(), commtest::batchBytes({head.get(), record.get()}));
    auto connection = workstation.accept();
    ASSERT_TRUE(connection);
    // Returns 1 without connecting, although the request names a port where someone listens, so
    // the version alone prevents the answer.
    EXPECT_EQ(connection->sendPelloraHeartbeatAnswer(trans::PelloraHeartbeatType(1), "M", "V", 1, 1, 1, 1), 1);
    pollfd entry{answers.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0) << "an answer connection was made";
}

} // namespace
