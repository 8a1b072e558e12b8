// pellora-test-server as the demo runs it: one line per command, and a held
// job released to the workstation's listener on request.
#include "tests/trans/OnePeer.h"

#include "tests/support/tqpserver/Jobs.h"
#include "tests/support/tqpserver/PrintHandlers.h"
#include "tests/support/testutil/Spawn.h"

#include "common/trans/CTQPCommClass/ClientBilling.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>

namespace {

using trans::CTQPCommClass;

// The program with pipes on standard input and output.
class Program {
public:
    // Leaves running() false if a pipe or the start fails, so a test must check that before it
    // uses the object. The pipe ends are close-on-exec, so the child gets only the two that Spawn
    // maps to its standard input and output. The parent then closes its copies of those two; while
    // it held the write end, line() could not see the end of the output.
    explicit Program(std::vector<std::string> arguments)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string path = std::string(PELLORA_BINARY_DIR) + "/bin/pellora-test-server";
        // The path goes in front of the options, as the first argument.
        arguments.insert(arguments.begin(), path);
        try {
            m_pid = testutil::Spawn(arguments, {}, {{0, in[0]}, {1, out[1]}});
        } catch (const std::runtime_error&) {
            // Execution goes on below, so the four pipe ends are closed or handed to their owners
            // here as well.
            m_pid = -1;
        }
        ::close(in[0]);
        ::close(out[1]);
        // The kept ends cross over: the parent writes to the child's input and reads from its
        // output.
        m_input.reset(in[1]);
        m_output.reset(out[0]);
    }
    // Kills and reaps a child that wait() has not collected, for instance when an ASSERT left the
    // test early, so that neither a process nor a zombie stays behind.
    ~Program()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0; }
    // The newline is added here, so callers pass the bare command. A failed ASSERT returns from
    // this method only, and the test itself goes on.
    void say(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of output; empty when none comes within the bound.
    std::string line()
    {
        // Serves a line from the buffer first and reads only when none is complete. If one read
        // brings "a\nb", this call returns "a" and "b" stays in the buffer until its newline
        // arrives.
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            // The bound of 30 seconds starts again with each piece read, so it limits the silence
            // between pieces and not the time for a whole line.
            pollfd entry{m_output.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, 30000);
            // A signal is no answer, so the wait starts over.
            if (ready < 0 && errno == EINTR)
                continue;
            char piece[256];
            // A timeout or a failed poll counts as zero bytes, the same as the end of the output,
            // and both end the call below.
            const ssize_t n = ready > 0 ? ::read(m_output.get(), piece, sizeof(piece)) : 0;
            if (n < 0 && errno == EINTR)
                continue;
            // What was read of an unfinished line stays in the buffer and is not returned.
            if (n <= 0)
                return "";
            m_buffer.append(piece, static_cast<size_t>(n));
        }
    }
    // Waits without a bound, so call it once the program is known to be ending, as after its
    // "stopped" line. Gives the exit code, or -1 if a signal ended the program.
    int wait()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The process is reaped and its number may be used again, so the destructor must not
        // signal it.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // -1 before a successful start and again after wait(). The checks for a positive value matter
    // because kill() with -1 would signal each process the user may reach.
    pid_t m_pid = -1;
    transtest::Fd m_input;
    transtest::Fd m_output;
    // Output read past the last line returned.
    std::string m_buffer;
};

TEST(TqpServerProgram, PrintsEachCommandAndReleasesHeldJobs)
{
    // Must listen before the program starts, because the port the system chose goes into the
    // program's arguments.
    trans::CTQPListener workstation("127.0.0.1", 0, "");
    ASSERT_TRUE(workstation.listen());
    Program program({"--port", "0", "--workstation", "127.0.0.1:" + std::to_string(workstation.getBoundPort()),
                     "--printer", "127.0.0.1:9100"});
    ASSERT_TRUE(program.running());
    const std::string listening = program.line();
    // rfind with position 0 tests for a prefix.
    ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
    // The program was given port 0, so the real port is known only from the digits after the last
    // colon of this line.
    const auto port = static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

    CTQPCommClass object("127.0.0.1", port);
    std::string ticket;
    short result = -1;
    // The ticket is filled in by this call and is part of the line expected next, so the order
    // matters.
    ASSERT_EQ(object.sendPrintRequest(commtest::printRequestFor(L"report.pdf", "queue-1"), 11, ticket, result), 0);
    EXPECT_EQ(program.line(), "command 1 version 11 from 127.0.0.1: print request user \"u\" document \"report.pdf\""
                              " queue queue-1 -> ticket \"" +
                                  ticket + "\"");
    // The 2 and the 4096 come back as pages and size in the line below. It names version 4,
    // although no version is passed here.
    ASSERT_EQ(object.sendPrintSpoolDone(ticket, 2, 4096, 9, 0, 1, 0, 1, "", result, {}), 0);
    EXPECT_EQ(program.line(),
              "command 2 version 4 from 127.0.0.1: spool done ticket \"" + ticket + "\" size 4096 pages 2");

    // The release reaches the workstation as command 3.
    auto pushed = std::async(std::launch::async, [&] {
        // Plays the workstation in a thread of its own, since the main thread must type the
        // release and read the program's answer meanwhile. Failures give an empty list, and the
        // comparison is left to the main thread.
        std::unique_ptr<CTQPCommClass> connection = workstation.getConnection();
        std::vector<std::string> seen;
        // 3 is the number of the command that carries a released job.
        if (!connection || connection->getseqNumber() != 3)
            return seen;
        std::string printer;
        std::string lprQueue;
        unsigned short printerPort = 0;
        std::string ticketId;
        std::string queueId;
        std::wstring user;
        std::wstring document;
        int field7 = 0;
        if (connection->getPrintCommence(printer, lprQueue, printerPort, ticketId, queueId, user, document, field7) != 0)
            return seen;
        // Any number the other lines do not use would do: it must reappear as "answered 7" in the
        // program's output.
        connection->getPrintCommenceSendResult(static_cast<trans::SendJobResult>(7));
        return std::vector<std::string>{printer, std::to_string(printerPort), ticketId, queueId,
                                        user == L"u" ? "u" : "?", document == L"report.pdf" ? "report.pdf" : "?"};
    });
    program.say("release");
    // This line can come only after the workstation has answered, so reading it also waits for the
    // exchange.
    EXPECT_EQ(program.line(), "release " + ticket + ": answered 7");
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The first two values are those of the --printer option. The rest comes from the print
    // request, with the ticket the program gave it.
    EXPECT_EQ(pushed.get(), (std::vector<std::string>{"127.0.0.1", "9100", ticket, "queue-1", "u", "report.pdf"}));

    // The first release used up the job, so a second one finds nothing.
    program.say("release");
    EXPECT_EQ(program.line(), "release: no held job");
    program.say("quit");
    EXPECT_EQ(program.line(), "stopped");
    EXPECT_EQ(program.wait(), 0);
}

TEST(TqpServerProgram, PrintsTicketInventoryAndMigrationCommands)
{
    // Starts without a workstation and a printer, which the commands here do not need.
    Program program({"--port", "0"});
    ASSERT_TRUE(program.running());
    const std::string listening = program.line();
    ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
    const auto port = static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

    CTQPCommClass object("127.0.0.1", port);
    bool status = false;
    ASSERT_EQ(object.checkTicketStatus("T7", status), 0);
    EXPECT_EQ(program.line(), "command 59 version 1 from 127.0.0.1: ticket status \"T7\" -> true");
    ASSERT_EQ(object.migratePrinterSendResult("moved", trans::MigratePrinterResult(4)), 0);
    EXPECT_EQ(program.line(), "command 21 version 1 from 127.0.0.1: migrate result \"moved\" 4");
    ASSERT_EQ(object.sendPrinterAction("p1", trans::PrinterAction(2), "x", L"", L"", L""), 0);
    EXPECT_EQ(program.line(), "command 22 version 1 from 127.0.0.1: printer action 2 \"p1\"");
    // The inventory is built up in the client first, with the host and then one printer. Only
    // sendInventory sends it, so one line comes for the three calls.
    object.createInventory(L"host", L"", L"", 0, 0, 0, 0, 0, 0, L"", 0);
    object.addInventoryPrinter(trans::CTQPInventoryItem());
    ASSERT_EQ(object.sendInventory(), 0);
    EXPECT_EQ(program.line(), "command 15 version 3 from 127.0.0.1: inventory \"host\" printers 1");
    program.say("quit");
    EXPECT_EQ(program.line(), "stopped");
    EXPECT_EQ(program.wait(), 0);
}


// Log-in, billing and message commands: a line each, with names and sizes but
// never the password, the session token or the AP_REQ bytes.
TEST(TqpServerProgram, PrintsLogInBillingAndMessageCommandsWithoutSecrets)
{
    Program program({"--port", "0"});
    ASSERT_TRUE(program.running());
    const std::string listening = program.line();
    ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
    const auto port = static_cast<uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
    const std::string from = "version 1 from 127.0.0.1: ";
    const std::string token = "secret-token-5f3a";
    const std::string apReq = "APREQ-7c1d";
    // Kept for the search at the end, which must cover each of the lines.
    std::vector<std::string> lines;

    CTQPCommClass object("127.0.0.1", port);
    TqpBytes key;
    // The key must be fetched first, because the log-in below takes it to protect the password.
    ASSERT_EQ(object.getPTPublicKey(&key), 0);
    lines.push_back(program.line());
    EXPECT_EQ(lines.back(), "command 58 " + from + "public key");
    // The user name goes in as wide text and is expected as UTF-8 in the output.
    ASSERT_EQ(object.sendPTAuthentication(0, token, L"J\u00fcrgen", L"CORP", L"hunter2-pass", key, nullptr, nullptr), 0);
    lines.push_back(program.line());
    EXPECT_EQ(lines.back(), "command 56 " + from + "password log-in user \"J\u00fcrgen\" domain \"CORP\" flag 0");
    ASSERT_EQ(object.sendKerberosData(token, reinterpret_cast<const unsigned char*>(apReq.data()),
                                      static_cast<unsigned>(apReq.size()), trans::KERB_STAT_DATA),
              0);
    lines.push_back(program.line());
    // Only the length of the data is shown: 10 bytes, the size of apReq.
    EXPECT_EQ(lines.back(), "command 36 " + from + "kerberos data status 0 AP_REQ 10 bytes");
    bool withdrawn = false;
    ASSERT_EQ(object.sendUnauthenticationRequest(token, &withdrawn), 0);
    lines.push_back(program.line());
    EXPECT_EQ(lines.back(), "command 57 " + from + "unauthentication");
    std::vector<trans::CTQPBillingCodeBillingCode> codes;
    ASSERT_EQ(object.cbSearchBillingCode(token, true, L"P-", 0, &codes), 0);
    lines.push_back(program.line());
    EXPECT_EQ(lines.back(), "command 49 " + from + "search billing code \"P-\" maximum 0 -> 0 found");
    ASSERT_EQ(object.sendClientMessageResult(token, "LOGOUT", 0), 0);
    lines.push_back(program.line());
    EXPECT_EQ(lines.back(), "command 31 " + from + "client message result \"LOGOUT\" result 0");

    // The comparisons above already fix each line. This search says plainly what must not appear,
    // and still holds when the expected texts are changed. For the password its first part is
    // enough, so a shortened form is caught too.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find(apReq), std::string::npos) << line;
    }
    program.say("quit");
    EXPECT_EQ(program.line(), "stopped");
    EXPECT_EQ(program.wait(), 0);
}

// A server that serves connections at once notes a print request only after answering
// it, so its spool done may be noted first: the job is held either way, once, and only
// when both have come.
TEST(TestServerHeldJobs, HoldsAJobWhicheverOfRequestAndSpoolDoneIsNotedFirst)
{
    // The two arrivals have only the ticket id in common, so that is what must bring them
    // together.
    tqpserver::Arrival request;
    request.command = tqpserver::kCmdPrintRequest;
    tqpserver::PrintRequestArrival requested;
    requested.request.documentName = L"report.pdf";
    requested.ticketId = "ticket-7";
    request.value = requested;
    tqpserver::Arrival spooled;
    spooled.command = tqpserver::kCmdPrintSpoolDone;
    tqpserver::SpoolDoneArrival done;
    done.ticketId = "ticket-7";
    spooled.value = done;

    for (const bool spoolDoneFirst : {false, true}) {
        SCOPED_TRACE(spoolDoneFirst ? "spool done first" : "print request first");
        // A new object for each order, so nothing noted in the first round can complete the
        // second.
        tqpserver::HeldJobs jobs;
        const tqpserver::Arrival& first = spoolDoneFirst ? spooled : request;
        const tqpserver::Arrival& second = spoolDoneFirst ? request : spooled;
        // One half alone gives no ticket and holds nothing, whichever half it is.
        EXPECT_EQ(jobs.note(first), std::nullopt);
        EXPECT_TRUE(jobs.held().empty());
        // The second half returns the ticket, which tells the caller that the job is now held.
        EXPECT_EQ(jobs.note(second), std::optional<std::string>("ticket-7"));
        EXPECT_EQ(jobs.held(), std::vector<std::string>{"ticket-7"});
    }
}

} // namespace
