// The built filter behind a backend, wired as cupsd wires them (FilterHarness): the
// scripted USB printer for device IDs, side-channel statuses and back-channel answers;
// the real CUPS socket backend with a raw printer and the real snmpd; the managed
// queue's own backend. Each case compares the filter's exact standard error.
#include "tests/addons/inkwatch/FilterHarness.h"
#include "tests/support/printers/RawReceiver.h"
#include "tests/support/snmpd/SnmpAgent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace inkwatchtest;

namespace {

// The filter prints this line and nothing else when its argument count is wrong. The tests compare
// standard error whole, so any change in wording or the final newline must be made here too.
const std::string kUsage = "Usage: inkwatch-queue job-id user copies option [filename]\n";

// The four ATTR lines of one report on the colour fixture, in the order the filter writes them.
// Colours, names and types are the fixture PPD's marker data, so just the levels vary. `levels` is
// the finished comma-separated text, e.g. "80,60,0,0", with one value for each of the four
// markers.
std::string ColourAttrs(const std::string& levels)
{
    return "ATTR: marker-colors=#00FFFF,#FF00FF,#FFFF00,#000000\n"
           "ATTR: marker-names=\"0\",\"1\",\"2\",\"3\"\n"
           "ATTR: marker-types=toner,toner,toner,toner\n"
           "ATTR: marker-levels=" + levels + "\n";
}

// The same four lines for the mono fixture, which has a single marker, so `level` is one number
// such as "40".
std::string MonoAttrs(const std::string& level)
{
    return "ATTR: marker-colors=#000000\n"
           "ATTR: marker-names=\"0\"\n"
           "ATTR: marker-types=toner\n"
           "ATTR: marker-levels=" + level + "\n";
}

// The first report's eleven lines for a printer with no condition but `plus`.
std::string FirstStateLines(const std::string& plus = {})
{
    // Comparing `keyword` with a std::string compares the text, not pointers. An empty `plus`
    // matches no keyword and gives eleven "-" lines. A misspelt `plus` does the same without
    // complaint, so it must be spelt exactly as in the list. The list's order is the order the
    // filter's output is compared in.
    std::string lines;
    for (const char* keyword :
         {"media-low-report", "media-empty-warning", "toner-low-report", "toner-empty-warning", "door-open-report",
          "media-jam-warning", "input-tray-missing-warning", "output-tray-missing-warning",
          "marker-supply-missing-warning", "output-area-almost-full-report", "output-area-full-warning"})
        lines += std::string("STATE: ") + (keyword == plus ? "+" : "-") + keyword + "\n";
    return lines;
}

// A script line giving the printer's IEEE 1284 device ID. The ID is escaped so that bytes such as
// NUL, spaces and line ends stay within one script line.
std::string DeviceIdLine(const std::string& id)
{
    return "device-id " + ScriptText(id);
}

// A script line answering the SNMP query for the state OID with raw octets. The octets are a bit
// string: "\x08" as the first octet is an open door, "\x00\x80" a missing input tray.
std::string StateLine(const std::string& octets)
{
    return "snmp " + kStateOid + " " + ScriptText(octets);
}

// Two zero octets, meaning no condition. The length has to be given because the literal starts
// with a NUL: built from the bare literal, the string would be empty.
const std::string kQuietPrinter = StateLine(std::string("\0\0", 2));

// ---- Start-up and the command file ----

TEST(InkwatchFilter, UsageForAWrongArgumentCount)
{
    Workspace space;
    // Four, seven and no arguments, on either side of the accepted five or six (the file name is
    // optional). The size printed with a failure tells which vector it was.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"1", "u", "t", "1"}, {"1", "u", "t", "1", "", "/dev/null", "x"}, {}}) {
        FilterJob job;
        // A usable PPD and device URI are supplied so that the argument count is the one thing
        // that can make the run fail.
        job.ppd = space.write("colour.ppd", FixturePpd("colour.ppd.in"));
        job.deviceUri = space.scriptedPrinter({});
        // The flag is separate from the vector because an empty vector is itself a case here:
        // without the flag it could not be told from a job that wants the usual arguments.
        job.useArguments = true;
        job.arguments = args;
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, 1) << args.size();
        EXPECT_EQ(run.errors, kUsage) << args.size();
    }
}

// One start-up situation. The flags take away one precondition at a time, and `errors` is the
// filter's whole standard error, so an empty string demands silence.
struct StartCase {
    const char* name;
    bool ppd;           // the PPD variable names the colour fixture (else a missing file)
    bool uri;           // DEVICE_URI set
    bool commandFile;   // the command file exists (else a missing path)
    bool onStdin;
    const char* commands;
    int status;
    const char* errors;
};

// A command file with no commands succeeds silently, whether it is empty or holds just "#" lines,
// blank lines and spaces. The three missing inputs each exit with 1 and one DEBUG line. For an
// unknown command the message quotes the first word of the line, so "CleanHeads now please" gives
// "CleanHeads".
const StartCase kStartCases[] = {
    {"empty file", true, true, true, false, "", 0, ""},
    {"comments only", true, true, true, false, "#CUPS-COMMAND\n# nothing\n\n   \n", 0, ""},
    {"empty on stdin", true, true, true, true, "#CUPS-COMMAND\n", 0, ""},
    {"no PPD", false, true, true, false, "ReportLevels\n", 1,
     "DEBUG: Unable to open PPD file: No such file or directory\n"},
    {"no device URI", true, false, true, false, "ReportLevels\n", 1, "DEBUG: Unavalible Device-URI\n"},
    {"no command file", true, true, false, false, "", 1,
     "DEBUG: Unable to open command file: No such file or directory\n"},
    {"unknown command first", true, true, true, false, "#CUPS-COMMAND\nCleanHeads now please\nReportLevels\n", 1,
     "DEBUG: Unknown printer command \"CleanHeads\"\n"},
};

TEST(InkwatchFilter, StartUpAndCommandFileTable)
{
    Workspace space;
    for (const StartCase& c : kStartCases) {
        FilterJob job;
        // The missing case names a file that does not exist, which is why the expected message
        // ends in the system's "No such file or directory".
        job.ppd = c.ppd ? space.write("colour.ppd", FixturePpd("colour.ppd.in")) : space.folder() + "/missing.ppd";
        // The printer could answer a complete report, so a failing row fails through its start-up
        // condition and not for want of an answer.
        job.deviceUri = c.uri ? space.scriptedPrinter({DeviceIdLine("RTN:AB/1,2,3,4"), kQuietPrinter}) : "";
        job.commands = c.commands;
        job.commandsOnStdin = c.onStdin;
        // Passing a command path that does not exist means giving the whole argument vector, since
        // the harness would otherwise write the file and add its path itself.
        if (!c.commandFile) {
            job.useArguments = true;
            job.arguments = {"17", "alice", "t", "1", "", space.folder() + "/missing-commands"};
        }
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.errors, c.errors) << c.name;
        // The scripted printer logs each side-channel request on its own standard error. The
        // ReportLevels after the unknown command would leave such a line there, even if the filter
        // wrote nothing about it.
        if (std::string(c.name) == "unknown command first") {
            EXPECT_EQ(run.backendErrors.find("side-channel request"), std::string::npos)
                << "a line after the unknown command was run:\n" << run.backendErrors;
        }
    }
}

// Commands run as they are read and are not checked beforehand: the first report's output comes
// out in full before "SelfTest" ends the run with status 1. A second group of ATTR lines would
// show that the last ReportLevels had still been run.
TEST(InkwatchFilter, UnknownCommandStopsTheRunAfterEarlierCommands)
{
    Workspace space;
    FilterJob job;
    job.ppd = space.write("mono.ppd", FixturePpd("mono.ppd.in"));
    job.deviceUri = space.scriptedPrinter({DeviceIdLine("RTN:K/40;"), kQuietPrinter});
    job.commands = "ReportLevels\nSelfTest\nReportLevels\n";
    const FilterResult run = space.run(job);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, MonoAttrs("40") + FirstStateLines() + "DEBUG: Unknown printer command \"SelfTest\"\n");
}

// ---- ReportLevels over USB: device ID, then the state over SNMP ----

struct LevelsCase {
    const char* name;
    // Base name of the fixture: "colour" is read from colour.ppd.in and written to the workspace
    // as colour.ppd.
    const char* ppd;
    // What the printer answers. A query with no line here is answered with status 7, not
    // implemented.
    std::vector<std::string> script;
    std::string commands;
    int status;
    std::string errors;
};

// Fills up with "x" in front so that the ID is exactly 1024 bytes and ends with `tail`. For
// ";RTN:AB/80,60,40,2", 18 bytes, that is 1006 fillers, and the last level's digit is byte 1024: a
// filter that lost the final byte could not report the 2. `tail` must not exceed 1024 bytes, or
// the unsigned subtraction wraps.
std::string Padded1024(const std::string& tail)
{
    return std::string(1024 - tail.size(), 'x') + tail;
}

TEST(InkwatchFilter, ReportLevelsOverUsbTable)
{
    const std::string colour = FixturePpd("colour.ppd.in");
    // Levels are the numbers after the slash in the RTN field. Missing or non-numeric ones count
    // as 0, -100 becomes 10, and values beyond an int stop at its limits. In the NUL row the 19
    // bytes hold "9,77" behind the NUL; the result 80,60,4,0 shows that it is not read. A single
    // state octet is accepted, but three octets report no condition even though the first has the
    // door bit set. When the state query fails, the ATTR lines are already out and the second
    // ReportLevels is not run.
    const std::vector<LevelsCase> cases{
        {"colour levels", "colour", {DeviceIdLine("MFG:Pellora;RTN:AB/80,60,40,20;CMD:PS;"), kQuietPrinter},
         "ReportLevels\n", 0, ColourAttrs("80,60,40,20") + FirstStateLines()},
        {"lower-case command", "colour", {DeviceIdLine("RTN:AB/80,60,40,20"), kQuietPrinter},
         "#CUPS-COMMAND\nreportlevels\n", 0, ColourAttrs("80,60,40,20") + FirstStateLines()},
        {"-100 becomes 10", "colour", {DeviceIdLine("RTN:AB/-100,50,50,50;"), kQuietPrinter}, "ReportLevels\n", 0,
         ColourAttrs("10,50,50,50") + FirstStateLines()},
        {"no slash", "colour", {DeviceIdLine("MFG:P;RTN:AB;"), kQuietPrinter}, "ReportLevels\n", 0,
         ColourAttrs("0,0,0,0") + FirstStateLines()},
        {"empty fields passed over", "colour", {DeviceIdLine("RTN:;;AB/80"), kQuietPrinter}, "ReportLevels\n", 0,
         ColourAttrs("80,0,0,0") + FirstStateLines()},
        {"two levels only", "colour", {DeviceIdLine("RTN:AB/80,60;X"), kQuietPrinter}, "ReportLevels\n", 0,
         ColourAttrs("80,60,0,0") + FirstStateLines()},
        {"levels saturate", "colour", {DeviceIdLine("RTN:AB/99999999999,-99999999999,1,2"), kQuietPrinter},
         "ReportLevels\n", 0, ColourAttrs("2147483647,-2147483648,1,2") + FirstStateLines()},
        {"1024 bytes without NUL", "colour", {DeviceIdLine(Padded1024(";RTN:AB/80,60,40,2")), kQuietPrinter},
         "ReportLevels\n", 0, ColourAttrs("80,60,40,2") + FirstStateLines()},
        {"ID ends at its NUL", "colour",
         {DeviceIdLine(std::string("RTN:AB/80,60,4\0" "9,77", 19)), kQuietPrinter}, "ReportLevels\n", 0,
         ColourAttrs("80,60,4,0") + FirstStateLines()},
        {"no RTN", "colour", {DeviceIdLine("MFG:Pellora;CMD:PS;"), kQuietPrinter}, "ReportLevels\n", 1,
         "DEBUG: Unexpected Device-ID format\n"},
        {"device ID not implemented", "colour", {kQuietPrinter}, "ReportLevels\n", 1,
         "DEBUG: Get Supply-Info request failed with status: 7\n"},
        {"device ID I/O error", "colour", {DeviceIdLine("RTN:AB/1,2,3,4"), "status 4 2", kQuietPrinter},
         "ReportLevels\n", 1, "DEBUG: Get Supply-Info request failed with status: 2\n"},
        {"state not answered", "colour", {DeviceIdLine("RTN:AB/80,60,40,20")}, "ReportLevels\nReportLevels\n", 1,
         ColourAttrs("80,60,40,20") + "DEBUG: Get Printer-Status request failed with status: 7\n"},
        {"monochrome", "mono", {DeviceIdLine("MFG:P;RTN:K/55;"), kQuietPrinter}, "ReportLevels\n", 0,
         MonoAttrs("55") + FirstStateLines()},
        {"monochrome -100", "mono", {DeviceIdLine("RTN:K/-100"), kQuietPrinter}, "ReportLevels\n", 0,
         MonoAttrs("10") + FirstStateLines()},
        {"monochrome text", "mono", {DeviceIdLine("RTN:K/low"), kQuietPrinter}, "ReportLevels\n", 0,
         MonoAttrs("0") + FirstStateLines()},
        {"one state octet", "mono", {DeviceIdLine("RTN:K/5"), StateLine("\x08")}, "ReportLevels\n", 0,
         MonoAttrs("5") + FirstStateLines("door-open-report")},
        {"three state octets", "mono", {DeviceIdLine("RTN:K/5"), StateLine(std::string("\x08\x00\x01", 3))}, "ReportLevels\n", 0,
         MonoAttrs("5") + FirstStateLines()},
    };
    Workspace space;
    for (const LevelsCase& c : cases) {
        FilterJob job;
        // Cases share one workspace and overwrite each other's PPD, which works because each run
        // has ended before the next case writes.
        job.ppd = space.write(std::string(c.ppd) + ".ppd", FixturePpd(std::string(c.ppd) + ".ppd.in"));
        job.deviceUri = space.scriptedPrinter(c.script);
        job.commands = c.commands;
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.errors, c.errors) << c.name;
    }
}

TEST(InkwatchFilter, MissingMarkerAttributes)
{
    const std::string colour = FixturePpd("colour.ppd.in");
    const std::string mono = FixturePpd("mono.ppd.in");
    // The second row keeps the keyword but drops its colon and value, and must count as missing
    // just like a removed line. Losing the name of one marker out of four is enough to fail the
    // colour report.
    const std::vector<std::pair<std::string, std::string>> cases{
        {ReplaceLine(colour, "*OMMarkerTypes:", ""), "DEBUG: Can't find 'OMMarkerTypes' in PPD file\n"},
        {ReplaceLine(colour, "*OMMarkerTypes:", "*OMMarkerTypes"), "DEBUG: Can't find 'OMMarkerTypes' in PPD file\n"},
        {ReplaceLine(colour, "*cupsMarkerName 2:", ""), "DEBUG: Can't find 'cupsMarkerName' in PPD file\n"},
        {ReplaceLine(mono, "*cupsMarkerName 0:", ""), "DEBUG: Can't find 'cupsMarkerName' in PPD file\n"},
    };
    Workspace space;
    for (const auto& [ppd, errors] : cases) {
        FilterJob job;
        job.ppd = space.write("edited.ppd", ppd);
        // The printer has good answers ready, so the failure can come from the PPD alone. The mono
        // row can use the colour ID because no query is expected to go out.
        job.deviceUri = space.scriptedPrinter({DeviceIdLine("RTN:AB/1,2,3,4"), kQuietPrinter});
        job.commands = "ReportLevels\n";
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, 1) << errors;
        EXPECT_EQ(run.errors, errors);
        // The marker data has to be checked before the first query. The exact error text alone
        // would not show a query that was sent and then thrown away.
        EXPECT_EQ(run.backendErrors.find("side-channel request"), std::string::npos)
            << "the printer was asked although the PPD lacks marker data";
    }
}

// Later reports of a run write the lines of changed conditions only.
TEST(InkwatchFilter, LaterReportsWriteChangedStatesOnly)
{
    struct Case {
        const char* name;
        // Holds one entry more than `later`, because the first report is described by `firstPlus`
        // and writes all eleven lines.
        std::vector<std::string> states; // the state octets of each report
        const char* firstPlus;           // the condition the first report raises
        std::vector<std::string> later;  // the state lines of each later report
    };
    // In the second row 0x8000 raises media-low-report. The next state, 0x8004, keeps that bit and
    // adds 0x0004, so a single line appears, +media-empty-warning. The third row shows that 0x4000
    // and 0x0004 both stand for media-empty-warning, each raising it from a clear state, with the
    // return to 0x0000 writing the "-" line.
    const std::vector<Case> cases{
        {"identical reports", {std::string("\x00\x80", 2), std::string("\x00\x80", 2)}, "input-tray-missing-warning",
         {""}},
        {"compared with 0x8000", {std::string("\x80\x00", 2), std::string("\x80\x04", 2)}, "media-low-report",
         {"STATE: +media-empty-warning\n"}},
        {"either media-empty bit",
         {std::string("\x00\x00", 2), std::string("\x40\x00", 2), std::string("\x00\x00", 2),
          std::string("\x00\x04", 2)},
         "",
         {"STATE: +media-empty-warning\n", "STATE: -media-empty-warning\n", "STATE: +media-empty-warning\n"}},
    };
    Workspace space;
    for (const Case& c : cases) {
        // One device ID line serves all reports of the run, while the state lines are played in
        // order, one for each report.
        std::vector<std::string> script{DeviceIdLine("RTN:K/30")};
        for (const auto& state : c.states)
            script.push_back(StateLine(state));
        FilterJob job;
        job.ppd = space.write("mono.ppd", FixturePpd("mono.ppd.in"));
        job.deviceUri = space.scriptedPrinter(script);
        // ATTR lines are repeated in full with each report even when the levels are the same; just
        // the STATE lines are reduced to changes. All reports have to come from one filter run,
        // since the comparison is with the state reported before in that run.
        std::string expected = MonoAttrs("30") + FirstStateLines(c.firstPlus);
        for (const auto& lines : c.later)
            expected += MonoAttrs("30") + lines;
        for (std::size_t i = 0; i < c.states.size(); ++i)
            job.commands += "ReportLevels\n";
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.errors, expected) << c.name;
    }
}

// ---- AutoConfigure ----

const std::string kQuery = "\nsave\n"
                           "currentpagedevice /PageSize get aload pop\n"
                           "2 copy gt {exch} if\n"
                           "(Unknown)\n"
                           "<< [595 842] (A4) [612 792] (Letter) >>\n"
                           "{ exch aload pop 4 index sub abs 5 le exch 5 index sub abs 5 le and\n"
                           "  { exch pop exit } { pop } ifelse } bind forall\n"
                           "= flush pop pop\n"
                           "restore\n";
// The doubled backslashes send the text \004, which PostScript reads as Ctrl-D. The two
// definitions make names of one and two Ctrl-D characters do nothing, so a stray end-of-job byte
// in the data is not an undefined command.
const std::string kPrologue = "%!\nuserdict dup(\\004)cvn{}put (\\004\\004)cvn{}put\n\n";
// Sent before the prologue for the colour fixture: the escape sequence returns the printer to PJL,
// which opens a job and switches to PostScript. The mono rows expect neither this nor the closing
// part, but a final Ctrl-D.
const std::string kJclBegin = "\x1b%-12345X@PJL JOB\n@PJL ENTER LANGUAGE = POSTSCRIPT\n";
const std::string kJclEnd = "\x1b%-12345X@PJL EOJ\n\x1b%-12345X";

// One AutoConfigure run. `errors` is what the filter tells cupsd, and `printed` is the complete
// byte stream that reached the printer, job wrapping included.
struct AnswerCase {
    const char* name;
    const char* ppd;
    std::vector<std::string> script;
    int status;
    std::string errors;
    std::string printed;
};

TEST(InkwatchFilter, AutoConfigureTable)
{
    // The printer replies once this word of the query has come through. It stands near the query's
    // start and "restore" is its last word, so in the row using both, the blank reply comes first
    // and Letter after it.
    const std::string trigger = "answer currentpagedevice ";
    // The DEBUG line shows whatever first line was answered, with control bytes as "?"; the PPD
    // line follows just when the whole line is one of the PPD's choices. So "A4 cupsFilter2=x" is
    // logged but not set, and "letter" is set in the PPD's spelling, Letter. No answer at all is
    // still success. "Tabloid\x1b" and "E" are separate literals because a hex escape would
    // otherwise take the E as another digit.
    const std::vector<AnswerCase> cases{
        {"answer A4", "colour", {trigger + ScriptText("A4\r\n")}, 0,
         "DEBUG: DefaultPageSize=A4\nPPD: DefaultPageSize=A4\n", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"blank answer first", "colour", {trigger + ScriptText(" \r\n"), "answer restore " + ScriptText("Letter")}, 0,
         "DEBUG: DefaultPageSize=Letter\nPPD: DefaultPageSize=Letter\n", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"no answer", "colour", {"close-back-channel"}, 0, "", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"options after the choice", "colour", {trigger + ScriptText("A4 cupsFilter2=x")}, 0,
         "DEBUG: DefaultPageSize=A4 cupsFilter2=x\n", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"a second line", "colour", {trigger + ScriptText("A4\nPPD: DefaultX=y")}, 0,
         "DEBUG: DefaultPageSize=A4\nPPD: DefaultPageSize=A4\n", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"not a choice", "colour", {trigger + ScriptText("Tabloid\x1b" "E\n")}, 0,
         "DEBUG: DefaultPageSize=Tabloid?E\n", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"choice in another letter case", "colour", {trigger + ScriptText("letter\r\n")}, 0,
         "DEBUG: DefaultPageSize=Letter\nPPD: DefaultPageSize=Letter\n", kJclBegin + kPrologue + kQuery + kJclEnd},
        {"monochrome ends with Ctrl-D", "mono", {trigger + ScriptText("Letter\n")}, 0,
         "DEBUG: DefaultPageSize=Letter\nPPD: DefaultPageSize=Letter\n", kPrologue + kQuery + "\x04"},
        {"no bidirectional status", "colour", {"status 3 7"}, 1, "", ""},
    };
    Workspace space;
    for (const AnswerCase& c : cases) {
        FilterJob job;
        job.ppd = space.write(std::string(c.ppd) + ".ppd", FixturePpd(std::string(c.ppd) + ".ppd.in"));
        job.deviceUri = space.scriptedPrinter(c.script);
        job.commands = "AutoConfigure\n";
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.errors, c.errors) << c.name;
        // In the row whose printer refuses the bidirectional query this must be empty: the filter
        // asks before it sends anything.
        EXPECT_EQ(run.printed, c.printed) << c.name;
    }
}

// The query goes out, is drained, then answered: side-channel requests in that order.
TEST(InkwatchFilter, AutoConfigureAsksBidiThenDrainsEachQuery)
{
    Workspace space;
    FilterJob job;
    job.ppd = space.write("colour.ppd", FixturePpd("colour.ppd.in"));
    job.deviceUri = space.scriptedPrinter({"answer restore A4"});
    job.commands = "AutoConfigure\n";
    const FilterResult run = space.run(job);
    EXPECT_EQ(run.status, 0);
    // Request 3 asks for the bidirectional state and 2 drains the output. The exact match also
    // rules out further requests, such as a second drain. Draining matters because the printer can
    // answer only a query that has left the backend.
    EXPECT_EQ(run.backendErrors, "DEBUG: side-channel request 3\nDEBUG: side-channel request 2\n");
}

// ---- The real socket backend, raw printer and snmpd ----

// A job on the fixture `ppd` through the CUPS socket backend to `printer`.
FilterJob SocketJob(const Workspace& space, const testsupport::RawReceiver& printer, const std::string& ppd,
                    const std::string& commands)
{
    FilterJob job;
    job.ppd = space.write(ppd + ".ppd", FixturePpd(ppd + ".ppd.in"));
    job.deviceUri = "socket://127.0.0.1:" + printer.portText();
    job.backend = kSocketBackend;
    job.commands = commands;
    return job;
}

TEST(InkwatchFilter, SnmpLevelsAndStateThroughTheSocketBackend)
{
    testsupport::SnmpAgent agent(kAgentSubtrees);
    ServeColourPrinter(agent, std::string("\x00\x80", 2));
    testsupport::RawReceiver printer;
    Workspace space;
    // Two reports in one run: the second repeats the ATTR lines but writes no STATE line, since
    // the tray is still missing.
    const FilterJob job = SocketJob(space, printer, "colour", "#CUPS-COMMAND\nReportLevels\nReportLevels\n");
    const FilterResult run = space.run(job);
    EXPECT_EQ(run.status, 0) << run.backendErrors << agent.log();
    EXPECT_EQ(run.errors, ColourAttrs("80,60,40,20") + FirstStateLines("input-tray-missing-warning")
                              + ColourAttrs("80,60,40,20"));
    EXPECT_EQ(run.backendStatus, 0) << run.backendErrors;
}

// The socket backend answers an object the agent lacks with an empty value (level 0,
// state 0); an agent that does not answer at all fails the query.
TEST(InkwatchFilter, SnmpGapsThroughTheSocketBackend)
{
    testsupport::RawReceiver printer;
    Workspace space;
    const FilterJob job = SocketJob(space, printer, "mono", "ReportLevels\n");
    {
        // The agent lives only in this block. The run after it uses the same job with nothing
        // answering SNMP.
        testsupport::SnmpAgent agent(kAgentSubtrees);
        // Just the first marker's level is set. The state object stays absent, so the expected
        // report has level 10, from -100, and eleven "-" lines.
        agent.setInteger(kSupplyOid + ".1", -100);
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.errors, MonoAttrs("10") + FirstStateLines());
    }
    const FilterResult run = space.run(job);
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 tests for a prefix. The status number is left out of the comparison,
    // so the test does not depend on which failure the backend reports.
    EXPECT_EQ(run.errors.rfind("DEBUG: Get Supply-Info request failed with status: ", 0), 0u) << run.errors;
    EXPECT_EQ(run.errors.find("ATTR:"), std::string::npos);
}

TEST(InkwatchFilter, AutoConfigureThroughTheSocketBackend)
{
    testsupport::RawReceiver printer;
    printer.answer("currentpagedevice /PageSize get", "A4\r\n");
    Workspace space;
    const FilterJob job = SocketJob(space, printer, "colour", "AutoConfigure\n");
    const FilterResult run = space.run(job);
    EXPECT_EQ(run.status, 0) << run.backendErrors;
    EXPECT_EQ(run.errors, "DEBUG: DefaultPageSize=A4\nPPD: DefaultPageSize=A4\n");
    // The filter may end before the receiver has read everything, so the bytes are complete only
    // once the connection is closed.
    ASSERT_TRUE(printer.waitForClosed(1, std::chrono::seconds(30)));
    // Must stop the test on failure, because the next line takes the first element. A count of one
    // also shows that the query and its wrapping went over a single connection.
    ASSERT_EQ(printer.received().size(), 1u);
    EXPECT_EQ(printer.received()[0], kJclBegin + kPrologue + kQuery + kJclEnd);
}

// ---- The managed queue's backend answers at once ----

TEST(InkwatchFilter, ManagedQueueBackendAnswersNotImplemented)
{
    Workspace space;
    // The backend refuses the device ID query with status 7, which the filter reports.
    // AutoConfigure ends at its bidirectional check, with status 1 and no message, as in the
    // table's last row.
    for (const auto& [commands, errors] : std::vector<std::pair<std::string, std::string>>{
             {"ReportLevels\n", "DEBUG: Get Supply-Info request failed with status: 7\n"},
             {"AutoConfigure\n", ""}}) {
        FilterJob job;
        job.ppd = space.write("colour.ppd", FixturePpd("colour.ppd.in"));
        job.deviceUri = "pelloracbe://0.0.0.0/0/6F9619FF-8B86-D011-B42D-00C04FC964FF/9E4CC9A4-443D-11E2-8E0B-000C2958810F";
        job.backend = kManagedBackend;
        job.commands = commands;
        const FilterResult run = space.run(job);
        EXPECT_EQ(run.status, 1) << commands;
        EXPECT_EQ(run.errors, errors) << commands;
        // Nothing reached the backend's input, so nothing was spooled.
        EXPECT_EQ(run.backendStatus, 0) << run.backendErrors;
    }
}

} // namespace
