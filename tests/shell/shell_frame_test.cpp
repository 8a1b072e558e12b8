// The shell's line splitting and command lookup, in process.
#include "shell/Shell.h"
#include "tests/shell/ShellRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs SplitCommandLine() on a writable, null-terminated copy of the line and copies the resulting
// words into strings before that buffer goes away.
std::vector<std::string> Split(std::string line)
{
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    // One slot more than the word limit, because a full line of kShellMaxWords words still needs
    // the closing null pointer.
    char* argv[kShellMaxWords + 1];
    // Fills the array with non-null garbage. The null check below can then pass only if
    // SplitCommandLine() wrote the terminator itself.
    std::memset(argv, 0xAB, sizeof argv);
    const int argc = SplitCommandLine(buffer.data(), argv);
    EXPECT_EQ(argv[argc], nullptr);
    // A char** does not convert to std::string, so these braces select the iterator-range
    // constructor: one string for each pointer from argv[0] up to, but not including, argv[argc].
    return {argv, argv + argc};
}

// One input line and the exact words it must give; an empty list means argc is 0.
struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(ShellFrame, SplitsLinesIntoWords)
{
    // The C++ escapes hide the real input: "a \"x\\\"y 'z'\"" is the line a "x\"y 'z'", which
    // gives a and x"y 'z'. Blanks alone never make a word, but an empty pair of quotes makes an
    // empty one, so a "" b has three words.
    const SplitCase cases[] = {
        {"", {}},
        {" \t\v\f\r\n ", {}},
        {"help", {"help"}},
        {"  print   a\tb  ", {"print", "a", "b"}},
        {"print \"My File.ps\"", {"print", "My File.ps"}},
        {"print 'My File.ps'", {"print", "My File.ps"}},
        {"print My\\ File.ps", {"print", "My File.ps"}},
        // A closing quote ends its word even when no blank follows.
        {"a \"b c\"d", {"a", "b c", "d"}},
        // Inside quotes a backslash takes the next character, the other quote is plain.
        {"a \"x\\\"y 'z'\"", {"a", "x\"y 'z'"}},
        {"a 'it\"s'", {"a", "it\"s"}},
        // An unclosed quote runs to the end of the line.
        {"a \"b c  d", {"a", "b c  d"}},
        // A quote inside a word is an ordinary character.
        {"ab\"c d\"e", {"ab\"c", "d\"e"}},
        {"a\\\"b", {"a\"b"}},
        {"a \"\" b", {"a", "", "b"}},
        // A backslash at the end takes nothing.
        {"a b\\", {"a", "b"}},
        {"a \"b\\", {"a", "b"}},
    };
    for (const SplitCase& c : cases)
        EXPECT_EQ(Split(c.line), c.words) << "line: " << c.line;
}

TEST(ShellFrame, TakesAtMost32Words)
{
    // The line gets 40 words, sdisconnect and w1 to w39. The command itself takes one of the 32
    // places, so the expected list ends at w31.
    std::string line = "sdisconnect";
    std::vector<std::string> expected = {"sdisconnect"};
    for (int i = 1; i < 40; ++i) {
        line += " w" + std::to_string(i);
        if (i < kShellMaxWords)
            expected.push_back("w" + std::to_string(i));
    }
    EXPECT_EQ(Split(line), expected);
    // The 33rd word and later are dropped even when quoted.
    EXPECT_EQ(Split(line + " \"q r\"").size(), 32u);
}

TEST(ShellFrame, CommandTableOrderDecidesPrefixLookup)
{
    // A prefix picks the first row in table order that starts with it, not the closest match: "li"
    // gives listpkgs, "d" gives displayparam ahead of disconnect and defaultoptions, and "set"
    // gives setdefault until the extra s leaves only setsearchregions. The empty prefix matches
    // the first row, help.
    const std::pair<const char*, const char*> cases[] = {
        {"h", "help"},          {"li", "listpkgs"},          {"listr", "listremqueues"},
        {"set", "setdefault"},  {"sets", "setsearchregions"}, {"conn", "connect"},
        {"d", "displayparam"},  {"p", "pkginfo"},             {"q", "quit"},
        {"", "help"},           {"testmessages", "testmessages"},
    };
    for (const auto& [prefix, name] : cases) {
        const CommandRow* row = FindCommand(prefix);
        ASSERT_NE(row, nullptr) << prefix;
        EXPECT_STREQ(row->name, name) << prefix;
    }
    EXPECT_EQ(FindCommand("zz"), nullptr);
    // Text longer than a command's name is no prefix of it, so extra letters are not ignored.
    EXPECT_EQ(FindCommand("helpx"), nullptr);

    // The complete table in order. Moving a row, or inserting one before others that share its
    // first letters, can change what an abbreviation runs, so such a change has to be made here on
    // purpose.
    const char* const order[] = {
        "help", "displayparam", "saveparam", "connect", "disconnect", "sconnect", "sdisconnect", "listpkgs",
        "pkginfo", "inspectpkg", "installpkg", "listlocalqueues", "uploadqueue", "listremqueues",
        "installremqueue", "rmlocalqueue", "listpageformats", "listpresets", "defaultoptions", "uploadconfig",
        "setdefault", "print", "listppds", "displayppd", "launchbrowser", "inklevel", "connectiontype", "parseppd",
        "rawprint", "lprprint", "listdrvs", "setsearchregions", "quit", "testmessages"};
    const CommandRow* row = CommandTable();
    for (const char* name : order) {
        // Has to be fatal: if the table were shorter than this list, the loop would otherwise step
        // past the closing row and read beyond the array.
        ASSERT_NE(row->name, nullptr);
        EXPECT_STREQ(row->name, name);
        ++row;
    }
    // The table ends with a row whose name is null, and nothing may stand between testmessages and
    // that row.
    EXPECT_EQ(row->name, nullptr);
}

// Without a daemon connection: the package and server commands check their argument
// count first where they need no daemon, else the connection.
TEST(ShellFrame, PackageAndServerCommandsWithoutTheDaemon)
{
    // One command run inside the test process. Names may be abbreviated, as in "uploadq" or
    // "listr", so these rows go through the prefix lookup as well.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out; // standard output, exactly
        std::string err; // a part of standard error ("" when none is looked for)
    };
    // These commands run in the test process and share its Shell() state. With a proxy set, the
    // rows below would reach a daemon instead of giving the "not connected" texts.
    ASSERT_FALSE(Shell().proxy);
    // Status 2 means wrong arguments and comes with the usage text. Without a connection the
    // status is 1, except for installpkg, which prints its message and still returns 0.
    // "installpkg" without a path gives 2 even though no daemon is there, which shows that the
    // count is checked first.
    const Case cases[] = {
        {{"pkginfo"}, 2, "Wrong number of arguments to pkginfo\n", "Usage: pkginfo <pkg id>\n"},
        {{"inspectpkg", "a", "b"}, 2, "Wrong number of arguments to inspectpkg\n", "Usage: inspectpkg <pkg file"},
        {{"listdrvs"}, 2, "Did not parse any .pkg file. Wrong number of arguments\n", "Usage: listdrvs <.pkg file"},
        {{"installpkg"}, 2, "Wrong number of arguments to installpkg\n", "Usage: installpkg <pkg file path>\n"},
        {{"installpkg", "driver.deb"}, 0,
         "This instance of pellorash is not connected to the Pellora daemon. Please use the command 'connect' "
         "before attempting to install.\n",
         ""},
        {{"uploadq", "-d", "driver.deb"}, 1,
         "This instance of pellorash is not connected to the Pellora daemon. Please use the command 'connect' "
         "before attempting to upload a remote queue.\n",
         ""},
        {{"uploadc", "-i", "0", "-c", "x"}, 1,
         "This instance of pellorash is not connected to pellorad. Please use the command 'connect' before "
         "attempting to upload configurations.\n",
         ""},
        {{"listr"}, 1,
         "This instance of pellorash is not connected to pellorad. Please use the command 'connect' before "
         "attempting to print.\n",
         ""},
        {{"installrem", "q1"}, 1,
         "This instance of pellorash is not connected to pellorad. Please use the command 'connect' before "
         "attempting to install remote printer queues.\n",
         ""},
        {{"lprprint", "-f", "a", "-p", "b"}, 1,
         "This instance of pellorash is not connected to pellorad. Please use the command connect before "
         "attemoting to print.\n",
         ""},
    };
    for (const Case& c : cases) {
        const auto run = shelltest::RunInProcess(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments[0];
        EXPECT_EQ(run.out, c.out) << c.arguments[0];
        // An empty err does not demand an empty standard error, only that no usage text is in it;
        // other output there is accepted.
        if (!c.err.empty()) {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << c.arguments[0] << "\n" << run.err;
        } else {
            EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << c.arguments[0] << "\n" << run.err;
        }
    }
}

} // namespace
