// The built pellorash without a daemon: options, help, dispatch, the piped interactive
// loop and the configuration file.
#include "tests/shell/ShellRun.h"

#include "Common/Configuration.h"
#include "Common/PropertyList.h"
#include "tests/support/daemon/DaemonProcess.h"
#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using shelltest::Count;
using shelltest::RunShell;

// Printed ahead of every help answer, including help for a single command and for an unknown one,
// so the expected texts below begin with it.
const char* const kHelpHead = "Usage: pellorash <command> [<params>]\nUsage: pellorash -i\n\nCommands:\n";
// The blank after "connect" belongs to the output: the usage line has a place for parameters even
// when a command takes none.
const char* const kConnectUsage = "Usage: connect \nConnects this pellora shell to pellorad.\n";

using testutil::ReadFile;

TEST(ShellProgram, UnknownOptionPrintsUsageAndSucceeds)
{
    // "-?" is treated like any other unknown option: a short usage line on standard output and
    // exit status 0, not an error.
    for (const char* option : {"-x", "-?"}) {
        const auto run = RunShell({option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out, "usage: pellorash [-v -q]\n") << option;
    }
}

TEST(ShellProgram, HelpListsEveryCommandButTestmessages)
{
    const auto run = RunShell({"help"});
    EXPECT_EQ(run.status, 0);
    // Fatal, because the next line cuts off the heading by its length; with a different beginning,
    // the rows would start in the wrong place.
    ASSERT_EQ(run.out.rfind(kHelpHead, 0), 0u) << run.out;
    std::istringstream rows(run.out.substr(std::string(kHelpHead).size()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);)
        lines.push_back(line);
    // The command table has 34 rows and testmessages is left out, which leaves 33. The check is
    // fatal because the fixed indexes below need that many lines.
    ASSERT_EQ(lines.size(), 33u) << run.out;
    EXPECT_EQ(lines.front(), "    help              Shows all commands. Or show usage for a command.");
    EXPECT_EQ(lines[8],
              "    pkginfo           Displays information about a .pkg package installed on this computer ");
    EXPECT_EQ(lines[11], "    listlocalqueues   List all printer queues created on this computer");
    EXPECT_EQ(lines[14], "    installremqueue   Installs a remote printer queue and if neccessary its drivers on this "
                         "computer");
    EXPECT_EQ(lines[29], "    lprprint          Sends a spooled print file to a printer using the lpm printing protocol");
    EXPECT_EQ(lines.back(), "    quit              Exits this pellora shell");
    EXPECT_EQ(run.out.find("testmessages"), std::string::npos);
}

TEST(ShellProgram, VerboseWritesTheCommandToStandardError)
{
    const auto run = RunShell({"-v", "help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("help\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.rfind(kHelpHead, 0), 0u);
    EXPECT_EQ(run.out.find("help\n"), std::string::npos); // the echo is not on standard output

    // The echo shows the full name found for "sdisc" and puts each argument in quotes, so "a b"
    // can be told from two separate words.
    const auto withArguments = RunShell({"-v", "sdisc", "a b", "c"});
    EXPECT_NE(withArguments.err.find("sdisconnect \"a b\" \"c\"\n"), std::string::npos) << withArguments.err;
    EXPECT_EQ(withArguments.out, "Not implemented yet.\n");
}

// One command line for a one-shot shell and what it must give. Each row starts a new process, so
// no row depends on the one before it.
struct DispatchCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // a part of standard error ("" when none is looked for)
};

TEST(ShellProgram, DispatchAndUsageTable)
{
    const std::string connectUsage = kConnectUsage;
    // Status 1 is a command that failed, 2 wrong arguments, and 255 is how a result of -1 looks as
    // an exit status. The saveparam rows mark out the port range: 0, 65536, "50x" and "-5" are
    // refused, while 65535 passes and gets as far as the missing connection. The row with -i twice
    // has the right number of arguments but no -l, so counting alone would accept it.
    const DispatchCase cases[] = {
        {{"help", "conn"}, 0, kHelpHead + connectUsage, ""},
        {{"help", "zz"}, 1, std::string(kHelpHead) + "help: No such command: zz", ""},
        {{"help", "uploadqueue"}, 0,
         std::string(kHelpHead) +
             "Usage: uploadqueue {-i <local printer queue index> | -p <ppd file path> } [-d <driver file path>] "
             "{-v <version str>}\nUploads a local printer queue or a ppd file and a .pkg file to a Pellora Server "
             "so that a printing capability can be distributed to other Linux computers. This command requires a "
             "successful connect to pellorad and a successful authenticate to a Pellora Server.\n",
         ""},
        {{"help", "launchbrowser"}, 0,
         std::string(kHelpHead) + "Usage: launchbrowser \nLaunches the built-in Linux printer browser.\n", ""},
        // The first unknown argument ends the list.
        {{"help", "conn", "zz", "quit"}, 1, kHelpHead + connectUsage + "help: No such command: zz", ""},
        {{"zz"}, 1, "Unknown command \"zz\"\n", ""},
        {{"connect", "x"}, 2, "Did not connect to daemon. Arguments not allowed for this command.\n", connectUsage},
        {{"disconnect", "x"}, 2, "Did not disconnect from daemon. Arguments not allowed for this command.\n",
         "Usage: disconnect \nDisconnects this pellora shell from pellorad.\n"},
        {{"disconnect"}, 1, "This instance of pellorash was never connected to pellorad and is still not connected.\n",
         ""},
        {{"displayparam", "x"}, 2, "Wrong number of arguments to displayconf.\n", "Usage: displayparam \n"},
        {{"sconnect", "x"}, 2, "Wrong number of arguments to sconnect. Use zero arguments.\n", "Usage: sconnect \n"},
        {{"sconnect"}, 0,
         "connectToPellora returns -1\nThis is not OK. Could not establish a connection to the selected Pellora "
         "server.\n",
         ""},
        {{"saveparam", "-i", "10.0.0.1"}, 2, "Wrong number of arguments to saveconf\n",
         "Usage: saveparam -i <ip address> -s <server port> -l <listener port>\nSaves communication parameters"},
        {{"saveparam", "-i", "10.0.0.1", "-s", "0", "-l", "5001"}, 2, "", "Usage: saveparam -i"},
        {{"saveparam", "-i", "10.0.0.1", "-s", "65536", "-l", "5001"}, 2, "", "Usage: saveparam -i"},
        {{"saveparam", "-i", "10.0.0.1", "-s", "50x", "-l", "5001"}, 2, "", "Usage: saveparam -i"},
        {{"saveparam", "-i", "10.0.0.1", "-s", "-5", "-l", "5001"}, 2, "", "Usage: saveparam -i"},
        {{"saveparam", "-i", "10.0.0.1", "-i", "10.0.0.2", "-s", "5000"}, 2, "", "Usage: saveparam -i"},
        {{"saveparam", "-x", "10.0.0.1", "-s", "5000", "-l", "5001"}, 2, "", "Usage: saveparam -i"},
        {{"saveparam", "-i", "10.0.0.1", "-s", "5000", "-l", "65535"}, 1,
         "Unestablished connection to pellorad. Please run the command 'connect' before attempting to save a "
         "configuration.\n",
         ""},
        {{"setsearchregions"}, 2, "Wrong number of arguments to setsearchregions\n",
         "Usage: setsearchregions <regionpath>\nLimits the search regions. (Default/Norvia)\n"},
        {{"rmlocalqueue"}, 2, "", "Usage: rmlocalqueue <local printer queue name>\n"},
        {{"sdisconnect"}, 0, "Not implemented yet.\n", ""},
        {{"quit"}, 255, "", ""},
        {{"testmessages"}, 0, "", ""},
    };
    for (const DispatchCase& c : cases) {
        const auto run = RunShell(c.arguments);
        // The command and its first argument, enough to find the failing row among several for the
        // same command.
        const std::string label = c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
        EXPECT_EQ(run.status, c.status) << label;
        EXPECT_EQ(run.out, c.out) << label;
        // With an expected text, it only has to occur somewhere in standard error. With none, a
        // status other than 2 must not bring the usage text, which belongs to wrong arguments.
        if (!c.err.empty()) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << label << "\n" << run.err;
        } else if (c.status != 2) {
            EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << label << "\n" << run.err;
        }
    }
}

TEST(ShellProgram, ConnectWithoutDaemon)
{
    const std::string failed = "Connecting to daemon.\nConnect returned -1. This is not OK. Could not connect to "
                               "pellorad. You are still not connected to pellorad.\n";
    const auto oneShot = RunShell({"connect"});
    // The exit status keeps only the low eight bits, so the -1 in the printed text becomes 255.
    EXPECT_EQ(oneShot.status, 255);
    EXPECT_EQ(oneShot.out, failed);

    // In the interactive shell the failed connect leaves it: "help" never runs.
    const auto interactive = RunShell({"-i"}, "connect\nhelp\n");
    // The interactive shell exits with 0 although the same failure gives 255 as a one-shot
    // command.
    EXPECT_EQ(interactive.status, 0);
    EXPECT_EQ(interactive.out,
              "Welcome to the Pellora Interactive Shell for Linux\nVersion 1.3.5.1322.local\n" + failed);
}

// The start-up connection's failure is told only to a command that needs the daemon,
// and once.
TEST(ShellProgram, NoDaemonIsMentionedOnlyWhenACommandNeedsIt)
{
    const char* const failure = "Connecting to pellorad failed";
    // Spelling out the type of the first element lets the compiler deduce the list's type; the
    // shorter braces after it are then read as vectors too.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"help"}, {"listlocalqueues"}, {"help", "connect"}}) {
        const auto run = RunShell(arguments);
        EXPECT_EQ(run.status, 0) << arguments.front();
        // Standard error must be completely empty here. The start-up attempt has failed in these
        // runs as well, but none of these commands needs the daemon.
        EXPECT_EQ(run.err, "") << arguments.front();
    }
    const auto oneShot = RunShell({"listremqueues"});
    EXPECT_EQ(oneShot.status, 1);
    EXPECT_EQ(Count(oneShot.err, failure), 1u) << oneShot.err;
    // listremqueues and rawprint both need the daemon, yet the failure may appear only once for
    // the whole session.
    const auto interactive = RunShell({"-i"}, "help\nlistremqueues\nrawprint -f a -p b\n");
    EXPECT_EQ(Count(interactive.err, failure), 1u) << interactive.err;
    // help runs before the first command that needs the daemon, so its list has to come earlier in
    // the output than the complaint.
    EXPECT_LT(interactive.out.find("Commands:"), interactive.out.find("not connected to pellorad")) << interactive.out;
}

TEST(ShellProgram, PipedLinesAreSplitAndRun)
{
    // The last line holds one example of each quoting rule: a quoted blank, an escaped blank, a
    // closing quote that ends its word ('e'f gives e and f), and an open quote that runs to the
    // end of the line. The empty line must do nothing but bring up another prompt.
    std::string input = "help conn\n"
                        "\n"
                        "zz\n"
                        "sdisconnect \"a b\" c\\ d 'e'f \"g\n";
    std::string forty = "sdisconnect";
    std::string echoed = "sdisconnect";
    for (int i = 1; i < 40; ++i) {
        forty += " w" + std::to_string(i);
        // The line has 40 words, but with the command itself only 32 are kept, so the expected
        // echo stops at w31.
        if (i < 32)
            echoed += " \"w" + std::to_string(i) + "\"";
    }
    input += forty + "\n";
    // A line longer than 4,095 characters: the rest is dropped, never run.
    const std::string longWord(5000, 'x');
    // The word alone is longer than the limit, so the cut falls inside it and " zz" lies in the
    // dropped part.
    input += "sdisconnect " + longWord + " zz\n";
    // Nothing after quit may run: a help that did would add a second heading to standard output.
    input += "quit\nhelp\n";

    const auto run = RunShell({"-v", "-i"}, input);
    EXPECT_EQ(run.status, 0);
    // The three "Not implemented yet." lines come from the three sdisconnect commands: the quoted,
    // the 40-word and the overlong line. The overlong line therefore still runs, in its shortened
    // form.
    const std::string expectedOut = "Welcome to the Pellora Interactive Shell for Linux\n"
                                    "Version 1.3.5.1322.local\n" +
                                    std::string(kHelpHead) + kConnectUsage +
                                    "Unknown command \"zz\"\n"
                                    "Not implemented yet.\n"
                                    "Not implemented yet.\n"
                                    "Not implemented yet.\n";
    EXPECT_EQ(run.out, expectedOut);
    // Prompt and echo only on standard error; "quit" left before "help".
    EXPECT_EQ(Count(run.err, "pellora> "), 7u) << run.err;
    EXPECT_NE(run.err.find("sdisconnect \"a b\" \"c d\" \"e\" \"f\" \"g\"\n"), std::string::npos) << run.err;
    // The newline right after w31 proves that the echo ends there.
    EXPECT_NE(run.err.find(echoed + "\n"), std::string::npos);
    EXPECT_EQ(run.err.find(" \"w32\""), std::string::npos);
    // "sdisconnect " takes 12 of the 4,095 characters, which leaves 4,083 for the word.
    const std::string cut = "sdisconnect \"" + std::string(4095 - 12, 'x') + "\"\n";
    EXPECT_NE(run.err.find(cut), std::string::npos);
    // The dropped tail must not turn up as an argument, nor be read as the next line.
    EXPECT_EQ(run.err.find("zz\"\n"), std::string::npos);
}

TEST(ShellProgram, EndOfInputInMidLineRunsNothing)
{
    // The second line has no newline at its end. If it ran, it would print "No such command: zz",
    // which is what the test looks for.
    const auto run = RunShell({"-i"}, "help conn\nhelp zz");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Count(run.out, "Usage: connect"), 1u);
    EXPECT_EQ(run.out.find("No such command"), std::string::npos) << run.out;
    // One prompt for the complete line and one for the line that was never finished.
    EXPECT_EQ(Count(run.err, "pellora> "), 2u);

    // Input that ends at once is a normal way to leave: the greeting is printed and the status is
    // 0.
    const auto empty = RunShell({"-i"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "Welcome to the Pellora Interactive Shell for Linux\nVersion 1.3.5.1322.local\n");
}

TEST(ShellProgram, SetSearchRegionsKeepsTheOtherKeys)
{
    // No configuration yet: nothing is written.
    auto run = RunShell({"setsearchregions", "Norvia/North"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Could not save the search regions in /var/pellora/vnd.pellora.pelloracfg.plist.\n");
    EXPECT_FALSE(std::filesystem::exists(kServerConfigurationPath));

    // Written by the test process itself, without a daemon, with values that can be recognised
    // afterwards.
    PelloraWriteConfiguration("10.1.2.3", 6000, 6001, 8089);
    run = RunShell({"setsearchregions", "Norvia/North"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    // Read back in the test process with the same functions the program uses. The four values
    // after the region prove that the command rewrote the file without losing the keys it was not
    // asked to change.
    EXPECT_EQ(RegionSearchPath(), "Norvia/North");
    EXPECT_EQ(PelloraServerIp(), std::optional<std::string>("10.1.2.3"));
    EXPECT_EQ(PelloraServerPort(), 6000);
    EXPECT_EQ(ListenerPort(), 6001);
    EXPECT_EQ(WebServicePort(), 8089);

    // displayparam shows just these three values and works without a daemon; neither the region
    // nor the web service port appears.
    run = RunShell({"displayparam"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ServerIP:     10.1.2.3\nPort:         6000\nListenerPort: 6001\n");

    // Someone who may not write the file is told so, and the file stays as it was.
    const std::string before = ReadFile(kServerConfigurationPath);
    shelltest::ShellOptions nobody;
    nobody.runAs = testsupport::NobodyIdentity();
    // No daemon takes part here: the shell itself writes the file under the other user's identity,
    // so it is the failed write that produces the message.
    run = RunShell({"setsearchregions", "Elsewhere"}, {}, nobody);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Could not save the search regions in /var/pellora/vnd.pellora.pelloracfg.plist.\n");
    // Compares the whole content, so a file that was emptied or partly written before the failure
    // would be noticed.
    EXPECT_EQ(ReadFile(kServerConfigurationPath), before);
}

} // namespace
