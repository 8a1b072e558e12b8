// Push 34: the server asks the real pellorad for the colour and grey pages of a job
// held on the print road; the page counter installed beside the daemon counts its
// spool file, as an unprivileged user, and the answer reaches the address the push names.
#include "tests/support/printroad/PrintRoadFixture.h"

#include "Platform/ProcessRunner.h"
#include "pellorad/pellorad/ServerPushes/PageCountPush.h"
#include "tests/support/tqpserver/TicketHandlers.h"

#include "tests/support/testutil/TextFields.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace e2e;
using testutil::FieldsOfLine;
using tqpserver::ParseTicketArrival;

namespace fs = std::filesystem;

// The answers: counted (version 3), not a counted ticket type, counting failed.
constexpr char kFormatCounted = 2;
// Both answers without counts use this format, so only the status tells them apart: 4 for a ticket
// type that is not counted, 2 for a count that failed. The 2 of kFormatCounted belongs to the
// other field, so the two must not be mixed up.
constexpr char kFormatPlain = 1;
constexpr char kNotCounted = 4;
constexpr char kCountFailed = 2;

// Where the counter scripts, which run as the counter's user, leave what they saw.
const std::string kSeenFolder = "/var/pellora/counter-seen";
// Must stay below kSeenFolder: strings at namespace scope are initialised in the order they are
// defined in the file, and this one is built from the other.
const std::string kRunsFile = kSeenFolder + "/runs";

// 3 colour and 5 grey pages.
std::string PostScriptJob()
{
    // Pages 1, 4 and 7 set a colour (red, blue, and magenta through CMYK); the other five set
    // black or a grey. The tests expect these numbers, 3 and 5, so a page added here changes them.
    const char* pages[] = {"1 0 0 setrgbcolor", "0 setgray", "0.5 setgray", "0 0 1 setrgbcolor", "0 setgray",
                           "0.2 setgray", "0 1 0 0 setcmykcolor", "0 setgray"};
    std::string text = "%!PS-Adobe-3.0\n";
    // Each page paints a square in its colour. Setting a colour without painting would leave the
    // page blank, with nothing for a counter to see.
    for (const char* colour : pages)
        text += std::string(colour) + " 72 72 144 144 rectfill showpage\n";
    return text;
}

// Converts by running Ghostscript on files in a folder made for this call. A failed run is noted
// with EXPECT, because ASSERT cannot be used in a function that returns a value.
std::string PdfOf(const std::string& postScript)
{
    // The fresh UUID keeps conversions from sharing in.ps and out.pdf.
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

// Replaces the counter as a whole. Without a value there is no counter at all, the word "real"
// installs the true program, and any other text becomes the body of a shell script that first
// notes its run in kRunsFile.
void InstallCounter(const std::optional<std::string>& script)
{
    const fs::path counter = kPageCounterProgram;
    fs::create_directories(counter.parent_path());
    fs::create_directories(kSeenFolder);
    // The scripts run as another user than the test and must be able to create files here, hence
    // write access for everyone; the sticky bit keeps users from deleting each other's files.
    fs::permissions(kSeenFolder, fs::perms(01777));
    // The old program has to go first: copy_file fails on an existing target, and the case without
    // a counter relies on nothing being left. Removing a missing file is no error.
    fs::remove(counter);
    if (!script)
        return;
    if (*script == "real")
        fs::copy_file(PKPGCOUNTER_PROGRAM, counter);
    else
        WriteFile(counter.string(), "#!/bin/sh\necho run >> " + kRunsFile + "\n" + *script + "\n");
    // The counter's user needs read as well as execute permission, since the shell opens the
    // script by its path.
    fs::permissions(counter, fs::perms(0755));
}

// Spools jobs and pushes count requests for them. The tests start the server and the daemon
// themselves, because the daemon's environment differs between them.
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
        // The numbers checked below concern the delivery of the push. The counting result comes
        // separately, as the arrival waited for at the end.
        const tqpserver::ParseTicketOutcome outcome = tqpserver::pushParseTicket(*server, ticket, type, 0);
        EXPECT_EQ(outcome.requestResult, 0);
        EXPECT_EQ(outcome.number1, 1);
        EXPECT_EQ(outcome.number2, 1);
        // Answers are picked by position: the first call waits for index 0, the next for index 1.
        // The index advances even when no answer comes, so each push sent through here has to
        // bring exactly one answer for later calls to match theirs.
        return server->waitFor<ParseTicketArrival>(tqpserver::kCmdParseTicketResult, answers_++, 60s);
    }

private:
    // Starts at 0 in each test, as googletest builds a new fixture object for every one.
    std::size_t answers_ = 0;
};

TEST_F(PageCountPush, TheRealCounterCountsPostScriptAndPdfJobs)
{
    InstallCounter("real");
    startServer();
    // The hold of an hour is far longer than the 60-second waits, so the job should still be held
    // when its push arrives.
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const std::string postScript = PostScriptJob();
    // Both forms of the same eight pages must give the same counts.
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
    // The one-second limit on counting lets the hanging counter below fail long before the
    // 60-second wait for its answer ends.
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
    // Every installed script writes this file before anything else, so its absence shows that none
    // ran. The check has to come before the failure cases, whose scripts create it.
    EXPECT_FALSE(fs::exists(kRunsFile)) << "the counter ran for a ticket it does not count";

    struct Case {
        const char* what;
        std::optional<std::string> counter;
        std::string ticket;
    };
    // 30000 and 30000 each fit a short, but their total of 60000 does not. The unknown ticket gets
    // a working counter, so its failure can only come from the ticket. With exec the sleep takes
    // the place of the shell, leaving one process to end.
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
        // The daemon keeps running between the cases, so each push has to use the program that is
        // installed at that moment.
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

// Ghostscript renders any user's PostScript: the counter runs as lp without groups,
// reads the job from the descriptor it is given (the spool file itself is root's), and
// runs under limits, without new privileges and outside the daemon's network. The
// counter waits while the test reads its /proc entries.
TEST_F(PageCountPush, TheCounterRunsAsAnUnprivilegedUserUnderLimits)
{
    const passwd* lp = getpwnam("lp");
    ASSERT_NE(lp, nullptr);
    const std::string lpUid = std::to_string(lp->pw_uid);
    const std::string lpGid = std::to_string(lp->pw_gid);
    // The pid is written under another name and then renamed, so the test never finds the file
    // half written. The script then copies its input, tries to open the spool file by name, and
    // waits for the "go" file before it prints its counts.
    InstallCounter("echo $$ > " + kSeenFolder + "/pid.new && mv " + kSeenFolder + "/pid.new " + kSeenFolder +
                   "/pid\n"
                   "cat > " + kSeenFolder + "/document\n"
                   "cat /var/spool/pellora/Pellora-* > /dev/null 2>&1 && echo yes > " + kSeenFolder + "/opened\n"
                   "while [ ! -e " + kSeenFolder + "/go ]; do sleep 0.05; done\n"
                   "echo 'C:1 G:2'");
    startServer();
    startDaemon({"PELLORAD_TEST_HOLD_SECONDS=3600"});
    const std::string bytes = PostScriptJob();
    const std::string ticket = spool("confined", bytes);
    // As the backend leaves it: root's alone.
    for (const auto& entry : fs::directory_iterator(kSpoolFolder))
        fs::permissions(entry.path(), fs::perms(0600));
    // Pushed directly, not through count(), which would wait for an answer the script holds back
    // until "go" exists.
    const tqpserver::ParseTicketOutcome outcome = tqpserver::pushParseTicket(*server, ticket, 2, 0);
    ASSERT_EQ(outcome.requestResult, 0);

    const std::string pidFile = kSeenFolder + "/pid";
    const bool started = WaitUntil([&] { return fs::exists(pidFile); }, 60s);
    std::string status, limits, network;
    if (started) {
        const std::string proc = "/proc/" + std::to_string(std::stol(ReadFile(pidFile)));
        status = ReadFile(proc + "/status");
        limits = ReadFile(proc + "/limits");
        // The link's text names the network namespace, so two processes share one exactly when the
        // texts are equal.
        network = fs::read_symlink(proc + "/ns/net").string();
    }
    // Written before the assertion on `started`, so a waiting script is released even when the
    // test is about to fail.
    WriteFile(kSeenFolder + "/go", "");
    ASSERT_TRUE(started) << "the counter never ran";
    const std::optional<ParseTicketArrival> answer =
        server->waitFor<ParseTicketArrival>(tqpserver::kCmdParseTicketResult, 0, 60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value1, 3);

    // The four values are the real, effective, saved and filesystem ids. All must be lp's, or the
    // process could switch back to another one.
    EXPECT_EQ(FieldsOfLine(status, "Uid:"), (std::vector<std::string>{"Uid:", lpUid, lpUid, lpUid, lpUid}));
    EXPECT_EQ(FieldsOfLine(status, "Gid:"), (std::vector<std::string>{"Gid:", lpGid, lpGid, lpGid, lpGid}));
    EXPECT_EQ(FieldsOfLine(status, "Groups:"), std::vector<std::string>{"Groups:"});
    EXPECT_EQ(FieldsOfLine(status, "NoNewPrivs:"), (std::vector<std::string>{"NoNewPrivs:", "1"}));
    struct Limit {
        const char* line;
        unsigned long long value;
    };
    const Limit expected[] = {
        {"Max address space", kPageCounterAddressSpace},
        {"Max cpu time", static_cast<unsigned long long>(kPageCounterTimeLimit.count())},
        {"Max file size", bytes.size() + kPageCounterFileSizeRoom},
        {"Max open files", kPageCounterOpenFiles},
    };
    for (const Limit& limit : expected) {
        SCOPED_TRACE(limit.line);
        const std::vector<std::string> fields = FieldsOfLine(limits, limit.line);
        // Guards the subtraction below, which would wrap around for a line of fewer than three
        // fields.
        ASSERT_GE(fields.size(), 5u) << limits;
        // The limit's name is itself several words, so the values are counted from the end: "Max
        // open files 64 64 files" has six fields, and the soft limit is at 6 - 3 = 3.
        const std::size_t soft = fields.size() - 3; // soft, hard and the unit end the line
        EXPECT_EQ(fields[soft], std::to_string(limit.value));
        // The hard limit must equal the soft one, or the counter could raise its own limit up to
        // it.
        EXPECT_EQ(fields[soft + 1], std::to_string(limit.value));
    }
    EXPECT_NE(network, fs::read_symlink("/proc/" + std::to_string(daemon->pid()) + "/ns/net").string())
        << "the counter shares the daemon's network";
    // Compared inside EXPECT_TRUE so that a failure does not print both documents.
    EXPECT_TRUE(ReadFile(kSeenFolder + "/document") == bytes) << "the counter did not get the job on its input";
    EXPECT_FALSE(fs::exists(kSeenFolder + "/opened")) << "the counter could open the spool file itself";
}

TEST(PageCounterOutput, OnlyTheCountersFormWithCountsThatFitIsTaken)
{
    struct Case {
        const char* output;
        std::optional<std::pair<short, short>> counts;
    };
    // The total has to fit a short too: 32767 and 0 pass, while 32767 and 1 make 32768 and are
    // refused although each fits alone. The order of the two counts is fixed, and the line end is
    // optional.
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
        // The assertion above made both sides agree, so c.counts holds a value here as well.
        if (counts) {
            EXPECT_EQ(counts->colour, c.counts->first);
            EXPECT_EQ(counts->grey, c.counts->second);
        }
    }
}

} // namespace
