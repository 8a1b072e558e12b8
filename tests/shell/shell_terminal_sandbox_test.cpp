// The interactive shell on a terminal: line editing, history, Ctrl-C and Ctrl-D, and the
// terminal's modes after the shell has ended.
#include "tests/shell/ShellRun.h"

#include "tests/support/pty/PtyProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using shelltest::Count;
using testsupport::PtyProcess;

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
    ASSERT_TRUE(shell.waitForOutput("pellora> ")) << shell.output();
    EXPECT_NE(shell.output().find("Welcome to the Pellora Interactive Shell for Linux\r\n"), std::string::npos);

    // Backspace (DEL) takes back the typed character.
    shell.type("helq\x7fp conn\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 2)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help \"conn\"\r\n"), 1u) << shell.output();
    EXPECT_EQ(Count(shell.output(), "Usage: connect \r\nConnects this pellora shell to pellorad.\r\n"), 1u);

    // Ctrl-A goes to the start of the line.
    shell.type("elp zz\x01h\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 3)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help \"zz\"\r\n"), 1u) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help: No such command: zz"), 1u);

    // Up recalls the last line.
    shell.type("\x1b[A\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 4)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help \"zz\"\r\n"), 2u) << shell.output();

    // Ctrl-C drops the typed line ("quit" never runs) and the shell goes on.
    const std::size_t typed = shell.outputSize();
    shell.type("quit");
    ASSERT_TRUE(shell.waitForOutput("quit", 20s, 1, typed)) << shell.output();
    shell.type("\x03");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 5)) << shell.output();
    shell.type("help conn\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 6)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help \"conn\"\r\n"), 2u) << shell.output();

    // Ctrl-R searches the history backwards; Return runs the line found.
    shell.type("\x12zz");
    ASSERT_TRUE(shell.waitForOutput("bck:", 20s, 1, typed)) << shell.output();
    shell.type("\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 7)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help \"zz\"\r\n"), 3u) << shell.output();

    // The binding of ~/.editrc.
    shell.type("elp conn\x0fh\r");
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 8)) << shell.output();
    EXPECT_EQ(Count(shell.output(), "help \"conn\"\r\n"), 3u) << shell.output();

    // Ctrl-D on an empty line ends the shell with 0, its terminal as it found it.
    shell.type("\x04");
    EXPECT_EQ(shell.waitForExit(), std::optional<int>(0)) << shell.output();
    EXPECT_TRUE(testsupport::SameModes(shell.terminalModes(), PtyProcess::InitialModes()));
    std::filesystem::remove_all(home);
}

} // namespace
