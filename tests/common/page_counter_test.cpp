// The page counter: colour and grey pages of PostScript and PDF documents through
// Ghostscript, its failures and usage, its time limit, and that no Ghostscript outlives it.
#include "pagecounter/InkCoverage.h"

#include "tests/support/testutil/Files.h"
#include "tests/support/testutil/Polling.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status is the exit code, or 128 plus the signal number for a process that was killed; -1
// stands until the wait has returned.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the counter in `folder` with `args` and `input` as its standard input; standard
// output and error kept apart.
Outcome RunCounter(const fs::path& folder, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, const fs::path& input = "/dev/null")
{
    // env changes to the folder and then executes the counter in the same process, so the pid is
    // the counter's own and relative document names resolve there without moving the test process.
    std::vector<std::string> argv = {"/usr/bin/env", "-C", folder.string(), PKPGCOUNTER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = (folder / "counter.out").string();
    const std::string errPath = (folder / "counter.err").string();
    // Joining with an absolute path yields that path, so the default /dev/null stays as it is
    // while "mixed.ps" is taken from the folder. The output files are truncated on each run, so
    // two runs in one folder must not overlap.
    const pid_t pid = testutil::Spawn(argv, env,
                                      {{0, -1, (folder / input).string(), O_RDONLY},
                                       {1, -1, outPath, O_WRONLY | O_CREAT | O_TRUNC},
                                       {2, -1, errPath, O_WRONLY | O_CREAT | O_TRUNC}});
    Outcome outcome;
    // The output is read only after the exit, when the counter can write no more to it.
    outcome.status = testutil::WaitExit(pid, std::chrono::seconds(120));
    outcome.out = testutil::ReadFile(outPath);
    outcome.err = testutil::ReadFile(errPath);
    return outcome;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A page of a rectangle in one colour: "r g b setrgbcolor" or "g setgray".
std::string Page(const std::string& colour)
{
    return colour + " 72 72 144 144 rectfill showpage\n";
}

// In setgray 0 is black and 1 is white, so this and the 0.7 below both need black ink only.
const std::string kGrey = "0 setgray";
const std::string kLightGrey = "0.7 setgray";
const std::string kRed = "1 0 0 setrgbcolor";
// The second setcmykcolor replaces the first before anything is painted, so the rectangle is pure
// cyan at 0.3 and the page counts as colour.
const std::string kCyan = "0 0 0 0.02 setcmykcolor 0.3 0 0 0 setcmykcolor";
// With no colour set, the rectangle is painted in the black that PostScript starts a page with, so
// this page counts as grey.
const std::string kBlank = "";

std::string Document(const std::vector<std::string>& pages)
{
    std::string text = "%!PS-Adobe-3.0\n";
    for (const auto& colour : pages)
        text += Page(colour);
    return text;
}

// Processes whose command line names `needle` (zombies, which are already dead, aside);
// with `program`, only those running it.
std::vector<pid_t> LiveProcessesNaming(const std::string& needle, const std::string& program = {})
{
    // The result is a snapshot: processes may start or end during the scan, so callers waiting for
    // a change poll this function.
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Only the all-digit entries of /proc are processes; the name is converted to a pid
        // further down.
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The command line starts with argv[0], so comparing its beginning tests the program name
        // as it was invoked. An empty program compares zero characters and lets every process
        // through.
        std::string cmdline = testutil::ReadFile(entry.path() / "cmdline");
        if (cmdline.find(needle) == std::string::npos || cmdline.compare(0, program.size(), program) != 0)
            continue;
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain some, hence the search for the last one. In "123 (gs) Z" the parenthesis is at
        // index 7 and the state at 9.
        const std::string stat = testutil::ReadFile(entry.path() / "stat");
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The documents are written once into a temporary folder that the tests of the suite share, so a
// test must not change a document another one counts.
class PageCounter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the
        // string holds the real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "page-counter-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Red, cyan and red are the three colour pages and the other five are grey, which gives
        // the "C:3 G:5" expected below.
        const std::vector<std::string> mixed = {kRed, kGrey, kGrey, kCyan, kLightGrey, kBlank, kRed, kGrey};
        testutil::WriteFile(folder_ / "grey.ps", Document({kGrey, kLightGrey, kBlank}));
        testutil::WriteFile(folder_ / "colour.ps", Document({kRed, kCyan}));
        testutil::WriteFile(folder_ / "mixed.ps", Document(mixed));
        // A job that prints page lines of its own must not change the count.
        testutil::WriteFile(folder_ / "prints.ps",
                            "%!PS\n( 0.00000  0.00000  0.00000  0.50000 CMYK OK\\n) print flush\n" + Page(kRed));
        testutil::WriteFile(folder_ / "empty.ps", "");
        testutil::WriteFile(folder_ / "text.txt", "Dear printer,\nplease count me.\n");
        testutil::WriteFile(folder_ / "loop.ps", "%!PS\n{} loop\n");
        // Names Ghostscript would take for its own options or standard input.
        testutil::WriteFile(folder_ / "-", Document({kRed}));
        testutil::WriteFile(folder_ / "-dNOSAFER", Document({kGrey, kRed}));
    }

    static void TearDownTestSuite()
    {
        // The error_code overload keeps a failed clean-up from throwing out of the teardown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The PDF forms of the PostScript documents, as ps2pdf makes them.
    static void MakePdfs()
    {
        for (const std::string name : {"grey", "colour", "mixed"}) {
            const pid_t pid = testutil::Spawn({"/usr/bin/ps2pdf", (folder_ / (name + ".ps")).string(),
                                               (folder_ / (name + ".pdf")).string()},
                                              {}, {{0, -1, "/dev/null", O_RDONLY}});
            // ASSERT_EQ returns from this function only, so the caller has to check for a fatal
            // failure itself.
            ASSERT_EQ(testutil::WaitExit(pid, std::chrono::seconds(120)), 0) << name;
        }
    }

    static fs::path folder_;
};

fs::path PageCounter::folder_;

TEST_F(PageCounter, CountsColourAndGreyPagesOfEachDocument)
{
    struct Case {
        const char* file;
        int status;
        const char* out;
        // An empty string demands that nothing at all was written.
        const char* errEnd; // how standard error ends; "" for nothing at all
        // Rows that leave this out get the default, so only the "-" rows name a file to read from.
        const char* input = "/dev/null"; // standard input
    };
    const Case cases[] = {
        {"grey.ps", 0, "C:0 G:3\n", ""},
        {"colour.ps", 0, "C:2 G:0\n", ""},
        {"mixed.ps", 0, "C:3 G:5\n", ""},
        {"grey.pdf", 0, "C:0 G:3\n", ""},
        {"colour.pdf", 0, "C:2 G:0\n", ""},
        {"mixed.pdf", 0, "C:3 G:5\n", ""},
        {"prints.ps", 0, "C:1 G:0\n", " 0.00000  0.00000  0.00000  0.50000 CMYK OK\n"},
        {"empty.ps", 0, "C:0 G:0\n", ""},
        {"./-", 0, "C:1 G:0\n", ""},
        // "-" is standard input, read by Ghostscript itself: a PDF it cannot stream, too.
        {"-", 0, "C:3 G:5\n", "", "mixed.ps"},
        {"-", 0, "C:3 G:5\n", "", "mixed.pdf"},
        {"-", 0, "C:1 G:0\n", "", "-"},
        {"-dNOSAFER", 0, "C:1 G:1\n", ""},
        {"text.txt", 1, "", "pkpgcounter: text.txt: Ghostscript could not read the document (exit status 1)\n"},
        {"missing.ps", 1, "", "pkpgcounter: missing.ps: No such file or directory\n"},
    };
    // Without this wrapper a failed conversion would end MakePdfs but not the test, and the PDF
    // rows would then fail for want of their files.
    ASSERT_NO_FATAL_FAILURE(MakePdfs());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " < " + c.input);
        const Outcome outcome = RunCounter(folder_, {"-c", "gcp", c.file}, {}, c.input);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(outcome.out, c.out);
        // Every text ends with the empty string, so EndsWith would accept any output here; the
        // empty case needs an exact comparison.
        if (*c.errEnd == '\0')
            EXPECT_EQ(outcome.err, "");
        else
            EXPECT_TRUE(EndsWith(outcome.err, c.errEnd)) << outcome.err;
    }
}

TEST_F(PageCounter, OtherArgumentsGetTheUsage)
{
    // Too few arguments, a wrong option, a wrong mode and a second file must all give the same
    // usage line, with status 2 to tell it from the 1 of an unreadable document.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-c"},
        {"-c", "gcp"},
        {"-x", "gcp", "grey.ps"},
        {"-c", "gc", "grey.ps"},
        {"-c", "gcp", "grey.ps", "colour.ps"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Outcome outcome = RunCounter(folder_, args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "usage: pkpgcounter -c gcp FILE\n");
    }
}

TEST_F(PageCounter, GivesUpOnADocumentThatNeverEndsAndLeavesNoGhostscript)
{
    // A program that loops for ever, and a FIFO no one ever writes to.
    const std::string fifo = (folder_ / "fifo.ps").string();
    // Opening a FIFO for reading blocks until a writer opens it, so this document stalls before a
    // single byte is read, whereas loop.ps stalls while it runs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& document : {(folder_ / "loop.ps").string(), fifo}) {
        SCOPED_TRACE(document);
        // The variable cuts the counter's limit to one second, far below the 120 seconds
        // RunCounter waits, so the counter's own limit is what ends the run.
        const Outcome outcome =
            RunCounter(folder_, {"-c", "gcp", document}, {"PKPGCOUNTER_TEST_TIME_LIMIT_SECONDS=1"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "pkpgcounter: " + document + ": Ghostscript did not finish within 1 s\n");
        // The counter reaps its Ghostscript before it ends.
        EXPECT_TRUE(LiveProcessesNaming(document).empty());
    }
}

TEST_F(PageCounter, GhostscriptDiesWithTheCounter)
{
    const std::string loop = (folder_ / "loop.ps").string();
    // Spawned directly because RunCounter would wait for the exit, and this test needs the counter
    // still running.
    const pid_t counter = testutil::Spawn({PKPGCOUNTER_PROGRAM, "-c", "gcp", loop}, {},
                                          {{0, -1, "/dev/null", O_RDONLY}, {1, -1, "/dev/null", O_WRONLY},
                                           {2, -1, "/dev/null", O_WRONLY}});
    // Killing before Ghostscript is up would let the test pass without showing anything. The
    // program filter is needed because the counter's own command line names the document too.
    ASSERT_TRUE(testutil::WaitUntil([&] { return LiveProcessesNaming(loop, "/usr/bin/gs").size() == 1; }));
    ::kill(counter, SIGKILL);
    // SIGKILL cannot be caught, so the counter has no chance to stop its child itself. The
    // expected status is 128 + 9 = 137.
    EXPECT_EQ(testutil::WaitExit(counter), 128 + SIGKILL);
    // Polled because Ghostscript may take a moment to disappear after the counter has.
    EXPECT_TRUE(testutil::WaitUntil([&] { return LiveProcessesNaming(loop).empty(); }));
    // A failure here leaves no Ghostscript looping behind the test.
    for (const pid_t left : LiveProcessesNaming(loop, "/usr/bin/gs"))
        ::kill(left, SIGKILL);
}

TEST(InkCoverageReader, ReadsOnlyWholePageLines)
{
    // The two counts are compared only where ok is true; in the other rows they are placeholders.
    struct Case {
        const char* report;
        bool ok;
        unsigned long colour;
        unsigned long grey;
    };
    // Any cyan, magenta or yellow above zero makes a colour page, even 0.00001. A page with no ink
    // at all counts as grey, so the two counts add up to the number of pages.
    const Case cases[] = {
        {"", true, 0, 0},
        {" 0.00000  0.00000  0.00000  0.08033 CMYK OK\n", true, 0, 1},
        {" 0.00000  0.00000  0.00000  0.00000 CMYK OK\n", true, 0, 1},
        {" 0.00001  0.00000  0.00000  0.00000 CMYK OK\n", true, 1, 0},
        {" 0.00000  0.00001  0.00000  0.00000 CMYK OK\n 0.00000  0.00000  0.20000  0.10000 CMYK OK\n", true, 2, 0},
        {" 0.10000  0.00000  0.00000  0.00000 CMYK OK\n 0.00000  0.00000  0.00000  0.30000 CMYK OK\n", true, 1, 1},
        // Cut off, malformed or foreign reports count nothing.
        {" 0.00000  0.00000  0.00000  0.08033 CMYK OK", false, 0, 0},
        {" 0.00000  0.00000  0.00000 CMYK OK\n", false, 0, 0},
        {" 0.00000  0.00000  0.00000  0.08033 CMYK\n", false, 0, 0},
        {" 0.00000  0.00000  0.00000  0.08033 CMYK OK extra\n", false, 0, 0},
        {" -0.1  0.00000  0.00000  0.08033 CMYK OK\n", false, 0, 0},
        {" 0.1x  0.00000  0.00000  0.08033 CMYK OK\n", false, 0, 0},
        {" 0.0.1  0.00000  0.00000  0.08033 CMYK OK\n", false, 0, 0},
        {"Error: /undefined in hello\n", false, 0, 0},
        {"\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        const std::string report = c.report;
        // Whole, and byte by byte as a pipe may deliver it.
        pagecounter::InkCoverageReader whole;
        // The result of feed is ignored here because finish has to give the verdict on the whole
        // report, including a last line without its newline.
        whole.feed(report);
        pagecounter::InkCoverageReader bytes;
        // The view covers a loop variable that is gone after the step, so the reader has to keep
        // its own copy of a partial line between calls.
        for (const char byte : report)
            bytes.feed(std::string_view(&byte, 1));
        for (auto* reader : {&whole, &bytes}) {
            EXPECT_EQ(reader->finish(), c.ok);
            if (c.ok) {
                EXPECT_EQ(reader->counts().colour, c.colour);
                EXPECT_EQ(reader->counts().grey, c.grey);
            }
        }
    }
    // A line longer than any page line is refused without being kept.
    pagecounter::InkCoverageReader endless;
    // With no newline in 100,000 digits, feed itself must report the refusal, and finish must
    // still fail afterwards.
    EXPECT_FALSE(endless.feed(std::string(100'000, '0')));
    EXPECT_FALSE(endless.finish());
}

} // namespace
