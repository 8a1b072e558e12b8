// The built pellorash against a recording daemon: how the wait for a remote queue
// installation ends (the daemon accepts the download request and announces nothing
// until the test says: the daemon's announcement, the daemon going away, Ctrl-C and the
// time limit), and the file paths the daemon is given.
#include "tests/shell/ShellRun.h"

#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "tests/support/fakedaemon/FakeDaemon.h"
#include "tests/support/pty/PtyProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using shelltest::RunShell;
using shelltest::ShellRun;

// What the daemon's search answers: one queue of the server.
const char kSearchDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<plist version=\"1.0\">\n<array>\n"
    "<dict>\n<key>model</key>\n<string>Acme Laser</string>\n<key>id</key>\n<string>Q-1</string>\n"
    "<key>name</key>\n<string>Floor 2</string>\n<key>location</key>\n<string>North</string>\n</dict>\n"
    "</array>\n</plist>";

// Each test starts an installation, waits in expectDownloadRequest() until the shell has sent its
// request, and then brings about one of the endings. That order matters: an event sent earlier
// would reach a shell that is not yet waiting.
class ShellInstallWait : public ::testing::Test {
protected:
    // The answer has to be in place before the shell starts, because installremqueue Q-1 looks the
    // queue up first and takes its name and model from what the search returns.
    void SetUp() override { daemon_.answerData(kPacketTypeSearch, kSearchDocument); }

    // Runs "installremqueue Q-1" on its own thread.
    std::future<ShellRun> startInstall(std::vector<std::string> environment = {})
    {
        // std::launch::async forces a real thread, so the test can act as the daemon while the
        // shell blocks. The environment is captured by copy since the parameter ends with this
        // function. The destructor of the returned future waits for the thread, so a test that
        // ends early still waits for its shell.
        return std::async(std::launch::async, [environment] {
            shelltest::ShellOptions options;
            options.environment = environment;
            return RunShell({"installremqueue", "Q-1"}, {}, options);
        });
    }

    // Waits until the shell asked for the driver, and checks what it asked.
    void expectDownloadRequest()
    {
        ASSERT_TRUE(daemon_.waitForType(kPacketTypeDownloadDriver));
        const auto request = daemon_.packetsOfType(kPacketTypeDownloadDriver).front();
        // The size is checked, fatally, before the bytes are read as a PacketDownloadDriver; a
        // shorter packet would be read past its end.
        ASSERT_EQ(request.size(), kPacketDownloadDriverSize);
        const auto& download = request.as<PacketDownloadDriver>();
        EXPECT_STREQ(download.fQueueID, "Q-1");
        // Only "Q-1" was typed. The printer name and the model can come only from the search
        // answer, so these two lines prove that the shell copied them from there.
        EXPECT_STREQ(download.fPrinterName, "Floor 2");
        EXPECT_STREQ(download.fModel, "Acme Laser");
    }

    testsupport::FakeDaemon daemon_;
};

TEST_F(ShellInstallWait, EndsWithTheDaemonsAnnouncement)
{
    auto shell = startInstall();
    ASSERT_NO_FATAL_FAILURE(expectDownloadRequest());
    // The braces zero every field, so whatever is not set below goes out as zero instead of stray
    // stack bytes.
    PacketShoutDidInstallPrinterDriver installed {};
    InitPacketHeader(&installed.fHeader, kPacketTypeShoutDidInstallPrinterDriver, sizeof installed, false);
    CopyPacketText(installed.fQueueID, "Q-1");
    CopyPacketText(installed.fPrinterName, "Floor 2");
    // Any status but 0 is a failure. It makes the shell print the number and exit with 1, and
    // keeps it from making a printer queue on the test machine.
    installed.fStatus = 5;
    EXPECT_EQ(daemon_.push(installed), 1);
    // Checked before get(), which has no time limit of its own. The 60 seconds are only an upper
    // bound; the shell normally ends as soon as it has the announcement.
    ASSERT_EQ(shell.wait_for(60s), std::future_status::ready);
    const ShellRun run = shell.get();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Printer driver installation failed with status 5.\n");
}

TEST_F(ShellInstallWait, EndsWhenTheDaemonGoesAway)
{
    auto shell = startInstall();
    ASSERT_NO_FATAL_FAILURE(expectDownloadRequest());
    // No announcement is pushed, so the lost connection is the only thing that can end the wait
    // before its time limit.
    daemon_.closeListeners();
    ASSERT_EQ(shell.wait_for(60s), std::future_status::ready);
    const ShellRun run = shell.get();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "The connection to pellorad closed before the printer queue was installed.\n");
}

TEST_F(ShellInstallWait, EndsAtTheTimeLimit)
{
    // Shortens the wait to one second through the shell's environment. The message repeats the
    // number in use, so the expected text also proves that the variable was read.
    auto shell = startInstall({"PELLORASH_TEST_INSTALL_WAIT_SECONDS=1"});
    ASSERT_NO_FATAL_FAILURE(expectDownloadRequest());
    ASSERT_EQ(shell.wait_for(60s), std::future_status::ready);
    const ShellRun run = shell.get();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Gave up waiting for the printer queue installation after 1 seconds.\n");
}

// Ctrl-C ends the wait, not the interactive shell, which goes on reading lines.
TEST_F(ShellInstallWait, CtrlCEndsTheWaitAndTheShellGoesOn)
{
    // Ctrl-C needs a terminal: through a pipe, the byte 0x03 would be ordinary input and interrupt
    // nothing.
    testsupport::PtyProcess shell({shelltest::ShellBinaryPath(), "-i"}, {"TERM=vt100"});
    ASSERT_TRUE(shell.waitForOutput("pellora> ")) << shell.output();
    shell.type("installremqueue Q-1\r");
    ASSERT_NO_FATAL_FAILURE(expectDownloadRequest());
    // Marks the output before Ctrl-C is typed, so that the prompt looked for below is a new one
    // and not the start-up prompt.
    const std::size_t from = shell.outputSize();
    shell.type("\x03");
    // The terminal turns the shell's newline into carriage return and line feed, hence \r\n here
    // and a plain \n in the tests that read from a pipe.
    ASSERT_TRUE(shell.waitForOutput("Stopped waiting for the printer queue installation.\r\n", 20s, 1, from))
        << shell.output();
    ASSERT_TRUE(shell.waitForOutput("pellora> ", 20s, 1, from)) << shell.output();
    shell.type("help conn\r");
    EXPECT_TRUE(shell.waitForOutput("Usage: connect", 20s, 1, from)) << shell.output();
    shell.type("quit\r");
    EXPECT_EQ(shell.waitForExit(), std::optional<int>(0));
}

// The daemon works in another folder: a path typed relative to the shell's reaches it
// absolute.
TEST(ShellPathsToTheDaemon, RelativePathsReachTheDaemonAbsolute)
{
    testsupport::FakeDaemon daemon;
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/var/tmp/shell-paths-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // Only the printer description is really there. driver.deb and job.prn are never created: this
    // daemon just records the request, and the path in it is all the test looks at.
    std::filesystem::copy_file(shelltest::FixturesFolder() + "/margins.ppd", folder + "/margins.ppd");
    // The working folder belongs to the whole test process, so it is put back after the last shell
    // run. Until then only EXPECT checks are used, because a failing ASSERT would return and leave
    // later tests in this folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder); // the shell inherits it

    auto run = RunShell({"installpkg", "driver.deb"});
    // The user sees the path as typed; only the packet sent to the daemon carries the absolute
    // one.
    EXPECT_EQ(run.out, "Attempting to install driver.deb\nDriver installation completed succesfully.\n");
    // No port is given, so the shell fills in 9100, which is checked both in its message and in
    // the packet.
    run = RunShell({"rawprint", "-f", "job.prn", "-p", "192.0.2.9"});
    EXPECT_EQ(run.out, "Attempting to print the file job.prn on printer 192.0.2.9 using port 9100\nPrint successful.\n");
    run = RunShell({"uploadqueue", "-p", "margins.ppd"});
    EXPECT_EQ(run.out, "Attempting to upload printer queue.\n");
    std::filesystem::current_path(before);

    const auto install = daemon.packetsOfType(kPacketTypeDebugInstall);
    ASSERT_EQ(install.size(), 1u);
    EXPECT_EQ(std::string(install[0].as<PacketDebugInstall>().fPath), folder + "/driver.deb");
    const auto print = daemon.packetsOfType(kPacketTypeDebugPrint);
    ASSERT_EQ(print.size(), 1u);
    EXPECT_EQ(std::string(print[0].as<PacketDebugPrint>().fPath), folder + "/job.prn");
    EXPECT_EQ(std::string(print[0].as<PacketDebugPrint>().fAddress), "192.0.2.9");
    EXPECT_EQ(std::string(print[0].as<PacketDebugPrint>().fPort), "9100");
    EXPECT_EQ(print[0].as<PacketDebugPrint>().fProtocol, 0u);
    const auto upload = daemon.packetsOfType(kPacketTypeUploadDriver);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(std::string(upload[0].as<PacketUploadDriver>().fPPDPath), folder + "/margins.ppd");
    // No -d was given. An option left out has to stay empty; turning the empty text into an
    // absolute path would send the daemon the folder itself.
    EXPECT_EQ(std::string(upload[0].as<PacketUploadDriver>().fPackagePath), "");
    std::filesystem::remove_all(folder);
}

} // namespace
