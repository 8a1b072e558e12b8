// The shell's line splitting and command lookup, in process.
#include "shell/Shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(std::string line)
{
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    char* argv[kShellMaxWords + 1];
    std::memset(argv, 0xAB, sizeof argv);
    const int argc = SplitCommandLine(buffer.data(), argv);
    EXPECT_EQ(argv[argc], nullptr);
    return {argv, argv + argc};
}

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(ShellFrame, SplitsLinesIntoWords)
{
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
    EXPECT_EQ(FindCommand("helpx"), nullptr);

    const char* const order[] = {
        "help", "displayparam", "saveparam", "connect", "disconnect", "sconnect", "sdisconnect", "listpkgs",
        "pkginfo", "inspectpkg", "installpkg", "listlocalqueues", "uploadqueue", "listremqueues",
        "installremqueue", "rmlocalqueue", "listpageformats", "listpresets", "defaultoptions", "uploadconfig",
        "setdefault", "print", "listppds", "displayppd", "launchbrowser", "inklevel", "connectiontype", "parseppd",
        "rawprint", "lprprint", "listdrvs", "setsearchregions", "quit", "testmessages"};
    const CommandRow* row = CommandTable();
    for (const char* name : order) {
        ASSERT_NE(row->name, nullptr);
        EXPECT_STREQ(row->name, name);
        ++row;
    }
    EXPECT_EQ(row->name, nullptr);
}

} // namespace
