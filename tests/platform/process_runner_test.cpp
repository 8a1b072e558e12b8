/*
 * Starts real programs through ProcessRunner and checks what its result reports: captured output,
 * exit status, signal, timeout, or an errno value when the program never started. The Runner
 * helper builds a request with both output streams discarded unless a test asks for them; the test
 * then sets further fields and calls run(). Setting noNewPrivileges switches from spawning to a
 * child that is forked and set up by hand, and several tests go through both ways to hold them to
 * the same behaviour. After each fixture test, TearDown looks for children that were not reaped.
 */
#include "Platform/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

ProcessRunner Runner(std::string path, std::vector<std::string> arguments = {},
                     ProcessStream output = ProcessStream::Discard,
                     ProcessStream errorOutput = ProcessStream::Discard)
{
    ProcessRunner runner(std::move(path), std::move(arguments));
    runner.output = output;
    runner.errorOutput = errorOutput;
    return runner;
}

// Every test ends with no child left behind, not even a zombie.
class ProcessRunnerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Cleared so that the ECHILD below can only come from this waitpid. A running child would
        // make it return 0 and a zombie its pid; -1 with ECHILD means there is no child at all.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
        EXPECT_EQ(errno, ECHILD);
    }

    // getline drops the newline, and a final one adds no empty entry: "a\nb\n" gives two lines.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(ProcessRunnerTest, CapturesOutputOfEcho)
{
    const ProcessResult result =
        Runner("/bin/echo", {"hello", "world"}, ProcessStream::Capture).run();
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "hello world\n");
    EXPECT_EQ(result.errorOutput, "");
}

// Arguments reach the program as they are: no shell sees them.
TEST_F(ProcessRunnerTest, ArgumentsAreNotInterpreted)
{
    const ProcessResult result =
        Runner("/bin/echo", {"$HOME", "a b", ";", "`id`", "*"}, ProcessStream::Capture).run();
    // A shell would have expanded $HOME and *, run id and ended the command at the semicolon.
    EXPECT_EQ(result.output, "$HOME a b ; `id` *\n");
}

TEST_F(ProcessRunnerTest, ExitStatus)
{
    struct Case {
        const char* path;
        std::vector<std::string> arguments;
        int status;
    };
    for (const Case& c : {Case{"/bin/true", {}, 0}, Case{"/bin/false", {}, 1},
                          Case{"/bin/sh", {"-c", "exit 7"}, 7}}) {
        // A non-zero status is no error of the run: "exit 7" gives error 0 and exited true, and
        // only succeeded() turns false.
        const ProcessResult result = Runner(c.path, c.arguments).run();
        EXPECT_EQ(result.error, 0) << c.path;
        EXPECT_TRUE(result.exited) << c.path;
        EXPECT_EQ(result.exitStatus, c.status) << c.path;
        EXPECT_EQ(result.succeeded(), c.status == 0) << c.path;
    }
}

TEST_F(ProcessRunnerTest, StandardErrorSeparateOrJoined)
{
    const std::vector<std::string> script = {"-c", "echo out; echo err >&2"};
    const ProcessResult apart =
        Runner("/bin/sh", script, ProcessStream::Capture, ProcessStream::Capture).run();
    EXPECT_EQ(apart.output, "out\n");
    EXPECT_EQ(apart.errorOutput, "err\n");

    // Both streams now go to one place, so the text appears in the order the script wrote it.
    const ProcessResult joined =
        Runner("/bin/sh", script, ProcessStream::Capture, ProcessStream::ToOutput).run();
    EXPECT_EQ(joined.output, "out\nerr\n");

    // With both streams discarded the script still succeeds, and the result's output stays empty.
    const ProcessResult discarded =
Runner("/bin/sh", script).run();
    EXPECT_TRUE(discarded.succeeded());
    EXPECT_EQ(discarded.output, "");
}

// The child sees the caller's environment plus the additions, which replace variables of
// the same name (CUPS_SERVER for a private cupsd, for example).
TEST_F(ProcessRunnerTest, EnvironmentAdditionsReachTheChild)
{
    // Set in this process, since the child's environment starts from the caller's. The third
    // argument overwrites a value that is already there.
    ASSERT_EQ(::setenv("PELLORA_INHERITED", "from-parent", 1), 0);
    ASSERT_EQ(::setenv("PELLORA_REPLACED", "old", 1), 0);
    ProcessRunner env = Runner("/usr/bin/env", {}, ProcessStream::Capture);
    env.environment = {{"PELLORA_ADDED", "a value with spaces"}, {"PELLORA_REPLACED", "new"}};
    const ProcessResult result = env.run();
    ::unsetenv("PELLORA_INHERITED");
    ::unsetenv("PELLORA_REPLACED");
    // The variables are unset before this check, so a failure that leaves the test here does not
    // pass them on to later tests.
    ASSERT_TRUE(result.succeeded());
    const auto lines = Lines(result.output);
    // Counts whole lines, so a variable handed over twice, or with both its old and new value,
    // would be noticed.
    auto count = [&](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_EQ(count("PELLORA_ADDED=a value with spaces"), 1);
    EXPECT_EQ(count("PELLORA_INHERITED=from-parent"), 1);
    EXPECT_EQ(count("PELLORA_REPLACED=new"), 1);
    EXPECT_EQ(count("PELLORA_REPLACED=old"), 0);
}

TEST_F(ProcessRunnerTest, TimeLimitKillsTheChild)
{
    ProcessRunner sleep = Runner("/bin/sleep", {"60"});
    // Far below the 60 s the program would sleep, so the run can only end this soon by a kill.
    sleep.timeLimit = 100ms;
    const ProcessResult result = sleep.run();
    EXPECT_EQ(result.error, 0);
    EXPECT_TRUE(result.timedOut);
    // Death by a signal is not an exit: exited stays false and signal holds the reason, while
    // error stays 0 because the program did start.
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_FALSE(result.succeeded());
}

TEST_F(ProcessRunnerTest, ProgramWithinItsTimeLimitIsNotTouched)
{
    ProcessRunner echo = Runner("/bin/echo", {"quick"}, ProcessStream::Capture);
    // Generous, so that a slow machine does not turn this into a timeout.
    echo.timeLimit = 60s;
    const ProcessResult result = echo.run();
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "quick\n");
}

// Output far beyond a pipe's buffer, on both streams at once, is read while the child
// runs: nothing blocks.
TEST_F(ProcessRunnerTest, LargeOutputDoesNotDeadlock)
{
    // The script writes 6 MiB to standard error before its 8 MiB to standard output. A reader that
    // first waited for the end of standard output would hang, as the child would be stuck on the
    // full error pipe.
    const ProcessResult result =
        Runner("/bin/sh", {"-c", "head -c 6291456 /dev/zero >&2; head -c 8388608 /dev/zero"},
               ProcessStream::Capture, ProcessStream::Capture)
            .run();
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), 8388608u);
    EXPECT_EQ(result.errorOutput.size(), 6291456u);
}

TEST_F(ProcessRunnerTest, MissingProgramIsAnError)
{
    const ProcessResult result = Runner("/nonexistent/program").run();
    // The failed start arrives as an errno value, with no exit status to go with it.
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_FALSE(result.exited);
    EXPECT_FALSE(result.succeeded());
}

TEST_F(ProcessRunnerTest, BadRequestsAreRefused)
{
    // The order matters, as the lines below complete entries 3, 4 and 6 by index. The explicit
    // lengths keep the embedded NUL: "/bin/echo" has 9 characters, and the NUL and the x make 11.
    // Entry 5 sends standard output to itself, which has no meaning.
    std::vector<ProcessRunner> requests = {
        Runner(""),
        Runner(std::string("/bin/echo\0x", 11)),
        Runner("/bin/echo", {std::string("a\0b", 3)}),
        Runner("/bin/echo"),
        Runner("/bin/echo"),
        Runner("/bin/echo", {}, ProcessStream::ToOutput),
        Runner("/bin/echo"),
    };
    // A name containing "=" could not be told apart from its value in the environment, and an
    // empty name is refused as well.
    requests[3].environment = {{"A=B", "c"}};
    requests[4].environment = {{"", "c"}};
    requests[6].timeLimit = -1ms;
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].run().error, EINVAL) << i;
}

// A worker thread blocks the routed signals and the daemon ignores SIGPIPE; the child
// gets neither, and no stray descriptor of the caller.
TEST_F(ProcessRunnerTest, ChildStartsWithCleanSignalsAndDescriptors)
{
    // Blocked and ignored signals are inherited through fork and exec, so a child starts with the
    // caller's settings unless they are reset for it.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    struct sigaction ignore {};
    struct sigaction oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    const int stray = ::open("/dev/null", O_RDONLY); // no close-on-exec
    ASSERT_GE(stray, 0);
    // dup2 leaves close-on-exec off on the copy too. The high number puts one stray well away from
    // the low descriptors.
    ASSERT_EQ(::dup2(stray, 100), 100);

    // Both ways of starting a child: spawned, and forked and set up by hand.
    std::vector<std::pair<ProcessResult, ProcessResult>> runs;
    for (const bool setUp : {false, true}) {
        // grep reads its own status file, so it shows the signal state it was started with.
        ProcessRunner status =
            Runner("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, ProcessStream::Capture);
        // ls lists its own descriptors: the three standard ones and the one it opened to read the
        // folder.
        ProcessRunner fds = Runner("/bin/ls", {"/proc/self/fd"}, ProcessStream::Capture);
        status.noNewPrivileges = fds.noNewPrivileges = setUp;
        runs.emplace_back(status.run(), fds.run());
    }

    ::close(100);
    ::close(stray);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    // Signals and descriptors are put back before the results are judged, so a failing check
    // cannot leave them changed for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    for (std::size_t way = 0; way < runs.size(); ++way) {
        SCOPED_TRACE(way == 0 ? "spawned" : "set up");
        const ProcessResult& status = runs[way].first;
        const ProcessResult& fds = runs[way].second;
        ASSERT_TRUE(status.succeeded());
        const auto lines = Lines(status.output);
        ASSERT_EQ(lines.size(), 2u);
        // The label and its tab are 8 characters, which is why substr(8) below starts at the
        // hexadecimal mask.
        ASSERT_EQ(lines[0].rfind("SigBlk:\t", 0), 0u);
        ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u);
        // Signals 1-31; glibc itself keeps its reserved real-time signals ignored in the child.
        constexpr unsigned long long kStandard = 0x7fffffffULL;
        // Bit n - 1 stands for signal n. SIGINT is 2, so a mask passed on from the caller would
        // have at least 0x2 set.
        EXPECT_EQ(std::stoull(lines[0].substr(8), nullptr, 16), 0u);
        EXPECT_EQ(std::stoull(lines[1].substr(8), nullptr, 16) & kStandard, 0u);
        ASSERT_TRUE(fds.succeeded());
        // 0, 1 and 2 are the standard streams and 3 is the folder ls is reading; 100 or a low
        // stray copy would push a number above 3.
        for (const std::string& fd : Lines(fds.output))
            EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd << " leaked into the child";
    }
}

// A child that is set up by hand gets its streams, input and environment as a spawned
// one does.
TEST_F(ProcessRunnerTest, BothWaysOfStartingGiveTheChildTheSameStreams)
{
    const std::string text = "read from the caller's descriptor\n";
    for (const bool setUp : {false, true}) {
        SCOPED_TRACE(setUp ? "set up" : "spawned");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // The short text fits into the pipe's buffer, so writing it before a reader exists does
        // not block. Closing the write end afterwards lets cat see the end of its input.
        ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(ends[1]);
        ProcessRunner runner = Runner("/bin/sh", {"-c", "cat; echo err >&2; echo \"$PELLORA_ADDED\"; "
                                                        "grep NoNewPrivs /proc/self/status"},
                                      ProcessStream::Capture, ProcessStream::ToOutput);
        runner.environment = {{"PELLORA_ADDED", "added"}};
        // The descriptor stays the caller's: the test closes it itself after the run.
        runner.input = ends[0];
        runner.noNewPrivileges = setUp;
        const ProcessResult result = runner.run();
        ::close(ends[0]);
        ASSERT_TRUE(result.succeeded()) << result.error;
        // A spawned child keeps the caller's flag.
        const std::string flag = setUp ? "1" : std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
        // The parts come in the script's order, with "err" in the middle because standard error is
        // joined to the output.
        EXPECT_EQ(result.output, text + "err\nadded\nNoNewPrivs:\t" + flag + "\n");
    }
}

// A step of the set-up that fails, or a program that cannot start, is the run's error.
TEST_F(ProcessRunnerTest, AStepTheChildCannotTakeIsTheRunsError)
{
    ProcessRunner missing = Runner("/nonexistent/program");
    // Sends the missing program through the set-up way; the error must be the same ENOENT a
    // spawned run gives.
    missing.noNewPrivileges = true;
    ProcessRunner badLimit = Runner("/bin/true");
    // No resource has the number -7, so setting the limit fails with EINVAL.
    badLimit.limits = {{-7, 1}};
    ProcessRunner badInput = Runner("/bin/true");
    // Expected not to be open in the test process, so handing it to the child fails with EBADF.
    badInput.input = 1000;
    badInput.noNewPrivileges = true;
    struct Case {
        const char* what;
        const ProcessRunner& runner;
        int error;
    };
    // Even /bin/true, which would succeed, must not count as exited when a step before it failed.
    for (const Case& c : {Case{"no program", missing, ENOENT}, Case{"a limit there is not", badLimit, EINVAL},
                          Case{"a closed input", badInput, EBADF}}) {
        const ProcessResult result = c.runner.run();
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_FALSE(result.exited) << c.what;
    }
}

TEST_F(ProcessRunnerTest, SeveralThreadsRunAtOnce)
{
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; wrong is shared by
        // reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Unique to each run, such as "3-17", so output that ended up with another
                // thread's run is noticed.
                const std::string text = std::to_string(t) + "-" + std::to_string(i);
                const ProcessResult result =
                    Runner("/bin/echo", {text}, ProcessStream::Capture).run();
                // Adds 1 when the output differs or the run failed, so the count tells how many of
                // the 20 runs went wrong.
                wrong[t] += result.output != text + "\n" || !result.succeeded();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Read only after the joins, when no thread can still be writing its counter.
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << t;
}

} // namespace
} // namespace platform
