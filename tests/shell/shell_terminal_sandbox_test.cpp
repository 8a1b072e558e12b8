// The interactive shell on a terminal: line editing, history, Ctrl-C and Ctrl-D, and the
// terminal's modes after the shell has ended.
#include "tests/shell/ShellRun.h"

#include "tests/support/pty/PtyProcess.h"
#include "tests/support/testutil/Polling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <termios.h>

namespace {

using namespace std::chrono_literals;
using shelltest::Count;
using testsupport::PtyProcess;

// A bound for one step on a loaded machine; a step ends as soon as its output is there.
constexpr auto kStep = 120s;

// Waits until the terminal is in libedit's mode (no line editing of its own): the shell
// reads keys. The prompt alone does not say so: keys typed while the terminal still edits
// lines meet its own editing (it takes Ctrl-R for itself, and keeps Ctrl-D as an empty
// byte that libedit then reads).
::testing::AssertionResult ReadsKeys(const PtyProcess& shell)
{
    if (!testutil::WaitUntil([&] { return (shell.terminalModes().c_lflag & ICANON) == 0; }, kStep)) {
        return ::testing::AssertionFailure() << "the terminal stays in line mode:\n" << shell.output();
    }
    return ::testing::AssertionSuccess();
}

// Waits until `marker` (a line the command writes) appears after `from`, then for the prompt
// after it and the terminal in libedit's mode: the shell has run the line and reads the
// next one.
::testing::AssertionResult RanAndPrompts(const PtyProcess& shell, std::string_view marker, std::size_t from)
{
    if (!shell.waitForOutput(marker, kStep, 1, from)) {
        return ::testing::AssertionFailure() << "no \"" << marker << "\" in:\n" << shell.output();
    }
    const std::size_t at = shell.output().find(marker, from) + marker.size();
    if (!shell.waitForOutput("pellora> ", kStep, 1, at)) {
        return ::testing::AssertionFailure() << "no prompt after \"" << marker << "\" in:\n" << shell.output();
    }
    return ReadsKeys(shell);
}

constexpr std::string_view kConnHelp = "Connects this pellora shell to pellorad.\r\n";
constexpr std::string_view kNoZz = "help: No such command: zz";

TEST(ShellTerminal, EditsRecallsDropsAndRestoresTheTerminal)
{
    // A home of its own, whose ~/.editrc binds Ctrl-O to the start of the line.
    char home[] = "/tmp/pellorash-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    {
        std::ofstream editrc(std::string(home) + "/.editrc");
        editrc << "pellorash:bind ^O ed-move-to-beg\n";
    }
    PtyProcess shell({shelltest::ShellBinaryPath(), "-v", "-i"}, {"TERM=xterm", std::string("HOME=") + home});
    ASSERT_TRUE(shell.waitForOutput("pellora> ", kStep)) << shell.output();
    ASSERT_TRUE(ReadsKeys(shell));
    EXPECT_NE(shell.output().find("Welcome to the Pellora Interactive Shell for Linux\r\n"), std::string::npos);

    // Backspace (DEL) takes back the typed character.
    std::size_t from = shell.outputSize();
    shell.type("helq\x7fp conn\r");
    ASSERT_TRUE(RanAndPrompts(shell, kConnHelp, from));
    EXPECT_EQ(Count(shell.output(), "help \"conn\"\r\n"), 1u) << shell.output();
    EXPECT_EQ(Count(shell.output(), "Usage: connect \r\nConnects this pellora shell to pellorad.\r\n"), 1u);

    // Ctrl-A goes to the start of the line.
    from = shell.outputSize();
    shell.type("elp zz\x01h\r");
    ASSERT_TRUE(RanAndPrompts(shell, kNoZz, from));
    EXPECT_EQ(Count(shell.output(), "help \"zz\"\r\n"), 1u) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help: No such command: zz"), 1u);

    // Up recalls the last line.
    from = shell.outputSize();
    shell.type("\x1b[A\r");
    ASSERT_TRUE(RanAndPrompts(shell, kNoZz, from));
    EXPECT_EQ(Count(shell.output(), "help \"zz\"\r\n"), 2u) << shell.output();

    // Ctrl-C drops the typed line ("quit" never runs) and the shell goes on.
    from = shell.outputSize();
    shell.type("quit");
    ASSERT_TRUE(shell.waitForOutput("quit", kStep, 1, from)) << shell.output();
    from = shell.outputSize();
    ASSERT_TRUE(ReadsKeys(shell));
    shell.type("\x03");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", kStep, 1, from)) << shell.output();
    ASSERT_TRUE(ReadsKeys(shell));
    from = shell.outputSize();
    shell.type("help conn\r");
    ASSERT_TRUE(RanAndPrompts(shell, kConnHelp, from));
    EXPECT_EQ(Count(shell.output(), "help \"conn\"\r\n"), 2u) << shell.output();

    // Ctrl-R searches the history backwards; Return runs the line found.
    from = shell.outputSize();
    shell.type("\x12zz");
    ASSERT_TRUE(shell.waitForOutput("bck:", kStep, 1, from)) << shell.output();
    from = shell.outputSize();
    shell.type("\r");
    ASSERT_TRUE(RanAndPrompts(shell, kNoZz, from));
    EXPECT_EQ(Count(shell.output(), "help \"zz\"\r\n"), 3u) << shell.output();

    // The binding of ~/.editrc.
    from = shell.outputSize();
    shell.type("elp conn\x0fh\r");
    ASSERT_TRUE(RanAndPrompts(shell, kConnHelp, from));
    EXPECT_EQ(Count(shell.output(), "help \"conn\"\r\n"), 3u) << shell.output();

    // Ctrl-D on an empty line ends the shell with 0, its terminal as it found it.
    shell.type("\x04");
    EXPECT_EQ(shell.waitForExit(kStep), std::optional<int>(0)) << shell.output();
    EXPECT_TRUE(testsupport::SameModes(shell.terminalModes(), PtyProcess::InitialModes()));
    std::filesystem::remove_all(home);
}

} // namespace
