// Push 34: the server asks the real pellorad for the colour and grey pages of a job
// held on the print road; the page counter installed beside the daemon counts its
// spool file and the answer reaches the address the push names.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Platform/ProcessRunner.h"
#include "pellorad/pellorad/ServerPushes/PageCountPush.h"
#include "tests/support/tqpserver/TicketHandlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using tqpserver::ParseTicketArrival;

namespace fs = std::filesystem;

// The answers: counted (version 3), not a counted ticket type, counting failed.
constexpr char kFormatCounted = 2;
constexpr char kFormatPlain = 1;
constexpr char kNotCounted = 4;
constexpr char kCountFailed = 2;

const std::string kRunsFile = "/var/pellora/counter-runs";

// 3 colour and 5 grey pages.
std::string PostScriptJob()
{
    const char* pages[] = {"1 0 0 setrgbcolor", "0 setgray", "0.5 setgray", "0 0 1 setrgbcolor", "0 setgray",
                           "0.2 setgray", "0 1 0 0 setcmykcolor", "0 setgray"};
    std::string text = "%!PS-Adobe-3.0\n";
    for (const char* colour : pages)
        text += std::string(colour) + " 72 72 144 144 rectfill showpage\n";
    return text;
}

std::string PdfOf(const std::string& postScript)
{
    const fs::path folder = fs::temp_directory_path() / ("pdf-" + UUIDCreate());
    fs::create_directories(folder);
    WriteFile((folder / "in.ps").string(), postScript);
    platform::ProcessRunner gs("/usr/bin/gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-o",
                                               (folder / "out.pdf").string(), (folder / "in.ps").string()});
    EXPECT_TRUE(gs.run().succeeded());
    std::string pdf = ReadFile((folder / "out.pdf").string());
    fs::remove_all(folder);
    return pdf;
}

void InstallCounter(const std::optional<std::string>& script)
{
    const fs::path counter = kPageCounterProgram;
    fs::create_directories(counter.parent_path());
    fs::remove(counter);
    if (!script)
        return;
    if (*script == "real")
        fs::copy_file(PKPGCOUNTER_PROGRAM, counter);
    else
        WriteFile(counter.string(), "#!/bin/sh\necho run >> " + kRunsFile + "\n" + *script + "\n");
    fs::permissions(counter, fs::perms(0755));
}

class PageCountPush : public PrintRoadTest {
protected:
    // A job spooled through the print road with these bytes; its ticket.
    std::string spool(const std::string& label, const std::string& bytes)
    {
        Job job = NewJob(label);
        job.bytes = bytes;
        BackendClient().submit(job);
        const std::string ticket = ticketOf(job);
        EXPECT_FALSE(ticket.empty());
        return ticket;
    }

    // Push 34 for `ticket` and the answer it brings (the nth of the test).
    std::optional<ParseTicketArrival> count(const std::string& ticket, short type = 2)
    {
        const tqpserver::ParseTicketOutcome outcome = tqpserver::pushParseTicket(*server, ticket, type, 0);
        EXPECT_EQ(outcome.requestResult, 0);
        EXPECT_EQ(outcome.number1, 1);
        EXPECT_EQ(outcome.number2, 1);
        return server->waitFor<ParseTicketArrival>(tqpserver::kCmdParseTicketResult, answers_++, 60s);
    }

private:
    std::size_t answers_ = 0;
};

TEST_F(PageCountPush, TheRealCounterCountsPostScriptAndPdfJobs)
{
    InstallCounter("real");
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const std::string postScript = PostScriptJob();
    for (const std::string& bytes : {postScript, PdfOf(postScript)}) {
        const std::string ticket = spool(bytes.rfind("%PDF", 0) == 0 ? "pdf" : "ps", bytes);
        const std::optional<ParseTicketArrival> answer = count(ticket);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->format, kFormatCounted);
        EXPECT_EQ(answer->ticketId, ticket);
        EXPECT_EQ(answer->status, 0);
        EXPECT_EQ(answer->value1, 8) << "total";
        EXPECT_EQ(answer->value4, 3) << "colour";
        EXPECT_EQ(answer->value3, 5) << "grey";
    }
}

TEST_F(PageCountPush, WhatCannotBeCountedIsAnsweredAsAFailure)
{
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600", std::string(kTestPageCountSecondsVariable) + "=1"});
    const std::string ticket = spool("held", "%!PS\nshowpage\n");

    // Another ticket type: answered at once, the counter does not run.
    InstallCounter("echo 'C:1 G:1'");
    std::optional<ParseTicketArrival> answer = count(ticket, 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->format, kFormatPlain);
    EXPECT_EQ(answer->status, kNotCounted);
    EXPECT_EQ(answer->value1, 0);
    EXPECT_EQ(answer->value2, 0);
    EXPECT_FALSE(fs::exists(kRunsFile)) << "the counter ran for a ticket it does not count";

    struct Case {
        const char* what;
        std::optional<std::string> counter;
        std::string ticket;
    };
    const Case failures[] = {
        {"garbage", "echo 'Pages: 3'", ticket},
        {"counts beyond a short", "echo 'C:30000 G:30000'", ticket},
        {"negative counts", "echo 'C:-1 G:9'", ticket},
        {"no counter", std::nullopt, ticket},
        {"a counter that hangs", "exec sleep 600", ticket},
        {"an unknown ticket", "echo 'C:1 G:1'", "ticket-nobody-knows"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        InstallCounter(c.counter);
        answer = count(c.ticket);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->format, kFormatPlain);
        EXPECT_EQ(answer->ticketId, c.ticket);
        EXPECT_EQ(answer->status, kCountFailed);
        EXPECT_EQ(answer->value1, 0);
        EXPECT_EQ(answer->value2, 0);
    }

    // The next push is served as ever.
    InstallCounter("echo 'C:2 G:7'");
    answer = count(ticket);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->format, kFormatCounted);
    EXPECT_EQ(answer->value1, 9);
    EXPECT_EQ(answer->value4, 2);
    EXPECT_EQ(answer->value3, 7);
}

TEST(PageCounterOutput, OnlyTheCountersFormWithCountsThatFitIsTaken)
{
    struct Case {
        const char* output;
        std::optional<std::pair<short, short>> counts;
    };
    const Case cases[] = {
        {"C:3 G:5\n", std::make_pair<short, short>(3, 5)},
        {"C:0 G:0", std::make_pair<short, short>(0, 0)},
        {"C:32767 G:0", std::make_pair<short, short>(32767, 0)},
        {"C:32767 G:1", std::nullopt},
        {"C:40000 G:1", std::nullopt},
        {"C:-2 G:1", std::nullopt},
        {"C:3", std::nullopt},
        {"G:5 C:3", std::nullopt},
        {"", std::nullopt},
        {"error: no such file", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::optional<PageCounts> counts = ParsePageCounterOutput(c.output);
        ASSERT_EQ(counts.has_value(), c.counts.has_value());
        if (counts) {
            EXPECT_EQ(counts->colour, c.counts->first);
            EXPECT_EQ(counts->grey, c.counts->second);
        }
    }
}

} // namespace
