// Signal routing is installed once per process, so every case that installs it runs in
// a child process (a re-run of this binary) that reports failures on standard error.
#include "Common/SignalRouting.h"
#include "Platform/RunLoop.h"
#include "Platform/Threads.h"

#include "tests/support/testutil/BlockedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// _exit runs no exit handlers and flushes no stdio buffers, hence the explicit fflush. Status 1
// differs from the 0 that the parent's EXPECT_EXIT calls demand, so one failed check fails the
// case.
[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    std::fflush(stderr);
    _exit(1);
}

// A false condition ends the whole process, from whichever thread or callback it is seen in, so
// the code after a call may rely on the condition.
void Require(bool condition, const std::string& why)
{
    if (!condition)
        Fail(why);
}

sigset_t SetOf(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals)
        sigaddset(&set, s);
    return set;
}

// sigqueue is used instead of kill because it carries a value, which lets the callbacks tell one
// raise from the next.
void Queue(int signal, int value)
{
    sigval v{};
    v.sival_int = value;
    Require(sigqueue(getpid(), signal, v) == 0, "sigqueue");
}

// A loop that gives up (and fails the child) instead of hanging.
std::unique_ptr<platform::RunLoop> GuardedLoop()
{
    auto loop = platform::CreateAsioRunLoop();
    loop->addTimer(60s, 0ms, [] { Fail("timed out waiting for callbacks"); });
    return loop;
}

// A signal mask line ("ShdPnd:", "SigBlk:") of a /proc status file, as a bit set.
unsigned long long MaskOf(const std::string& statusPath, const std::string& key)
{
    // The key has to open the line, and the rest is read as hexadecimal. The tab after the colon
    // is skipped by stoull, so "SigBlk:\t0000000000000200" gives 0x200.
    std::ifstream in(statusPath);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(key.size()), nullptr, 16);
    }
    Fail("no " + key + " in " + statusPath);
}

bool HasSignal(unsigned long long mask, int signal)
{
    // Bit n - 1 stands for signal n. Where SIGUSR1 is 10, as on x86 Linux, its bit is 1 << 9, or
    // 0x200.
    return mask & (1ull << (signal - 1));
}

// The blocked mask belongs to one thread, so it is read from the thread's own entry.
// /proc/self/status would show the main thread's mask.
std::string TaskStatus(pid_t tid)
{
    return "/proc/self/task/" + std::to_string(tid) + "/status";
}

// Passed to Record as its untyped refCon. It holds a plain pointer to the loop and sits on the
// child's stack, so the child must stay in the function that owns it for as long as callbacks can
// run.
struct Received {
    platform::RunLoop* loop = nullptr;
    std::size_t stopAfter = 0;
    std::vector<siginfo_t> infos;
};

void Record(const siginfo_t* info, void* refCon)
{
    // The siginfo is copied, so the checks made after run() don't depend on the pointer the
    // callback was given. Stopping the loop at the wanted count is what lets run() return.
    auto* received = static_cast<Received*>(refCon);
    received->infos.push_back(*info);
    if (received->infos.size() >= received->stopAfter)
        received->loop->stop();
}

// Checks what an installation changes and what it leaves alone, then sends two signals before
// running the loop. Exit status 0 is reached only when every check has passed.
void TwoSignalsChild()
{
    signal(SIGUSR2, SIG_IGN); // outside the set: must stay ignored
    auto loop = GuardedLoop();
    Received received{loop.get(), 2, {}};
    const sigset_t set = SetOf({SIGUSR1});
    Require(InstallSignalToSocket(&set, *loop, Record, &received) == 0, "install");

    // With a null second argument sigaction only reports the current disposition and changes
    // nothing.
    struct sigaction action {};
    sigaction(SIGUSR1, nullptr, &action);
    Require(action.sa_sigaction == SignalToSocketHandler, "SIGUSR1 handler");
    // SA_SIGINFO is what gives the handler its siginfo argument, and SA_RESTART lets many
    // interrupted system calls resume. Masking first leaves the handler free to carry further
    // flags.
    Require((action.sa_flags & (SA_SIGINFO | SA_RESTART)) == (SA_SIGINFO | SA_RESTART), "SA_SIGINFO | SA_RESTART");
    sigaction(SIGUSR2, nullptr, &action);
    Require(action.sa_handler == SIG_IGN, "SIGUSR2 disposition changed");
    const sigset_t routed = platform::RoutedSignals();
    Require(sigismember(&routed, SIGUSR1) == 1 && sigismember(&routed, SIGUSR2) == 0, "routed set for workers");

    // Programs started later must not inherit the pair.
    DIR* fds = opendir("/proc/self/fd");
    int sockets = 0;
    // Entries starting with a dot are "." and "..", and dirfd is the descriptor of this very
    // listing. The total covers the whole process, so any other socket open in the child, such as
    // one made by the run loop, would break the count of two.
    for (dirent* entry; (entry = readdir(fds));) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (entry->d_name[0] != '.' && fd != dirfd(fds) && fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
            ++sockets;
            Require(fcntl(fd, F_GETFD) & FD_CLOEXEC, "socket without close-on-exec");
        }
    }
    closedir(fds);
    Require(sockets == 2, "expected the two ends of the pair, found " + std::to_string(sockets));

    // At most one instance of a standard signal stays pending. Both raises count only because the
    // sending thread has SIGUSR1 unblocked and so handles the first before it sends the second.
    Queue(SIGUSR1, 1);
    Queue(SIGUSR1, 2);
    Require(received.infos.empty(), "callback outside the run loop");
    loop->run();

    Require(received.infos.size() == 2, "callbacks: " + std::to_string(received.infos.size()));
    // Arrival order has to match sending order: index 0 carries value 1 and index 1 carries value
    // 2. SI_QUEUE, pid and uid show that the siginfo is the one made for this process's own
    // sigqueue call.
    for (int i = 0; i < 2; ++i) {
        const siginfo_t& info = received.infos[i];
        Require(info.si_signo == SIGUSR1, "si_signo");
        Require(info.si_code == SI_QUEUE, "si_code");
        Require(info.si_pid == getpid(), "si_pid");
        Require(info.si_uid == getuid(), "si_uid");
        Require(info.si_value.sival_int == i + 1, "si_value of callback " + std::to_string(i));
    }
    _exit(0);
}

// Has to be larger than the number of records the socket pair can hold, otherwise nothing is
// dropped. BurstChild checks this after the run.
constexpr int kBurst = 20000;
// Lies outside 1 to kBurst, so it can't be mistaken for a burst value.
constexpr int kMarker = -1;

struct Burst {
    platform::RunLoop* loop = nullptr;
    std::vector<int> values;
    bool markerSent = false;
};

// Drains the pair; the first callback frees room for one record and queues a marker
// behind everything that made it in, so the marker's arrival means "all read".
void OnBurst(const siginfo_t* info, void* refCon)
{
    auto* burst = static_cast<Burst*>(refCon);
    Require(info->si_signo == SIGUSR1, "si_signo in burst");
    if (info->si_value.sival_int == kMarker) {
        burst->loop->stop();
        return;
    }
    burst->values.push_back(info->si_value.sival_int);
    if (!burst->markerSent) {
        // Set before queuing, so that just one marker is ever sent. If records 1 to 300 had
        // fitted, the callbacks would see 1 to 300 and then -1, which stops the loop.
        burst->markerSent = true;
        Queue(SIGUSR1, kMarker);
    }
}

// The loop isn't running while the signals are sent, so nothing reads the pair and it fills up.
// From then on the handler has to drop records without ending the process or disturbing errno.
void BurstChild()
{
    auto loop = GuardedLoop();
    Burst burst{loop.get(), {}, false};
    const sigset_t set = SetOf({SIGUSR1});
    Require(InstallSignalToSocket(&set, *loop, OnBurst, &burst) == 0, "install");

    for (int i = 1; i <= kBurst; ++i) {
        // A successful sigqueue leaves errno alone, so the preset value survives unless the
        // handler, which fails to write once the pair is full, lets its own error leak into the
        // interrupted code.
        errno = ERANGE;
        sigval v{};
        v.sival_int = i;
        sigqueue(getpid(), SIGUSR1, v);
        Require(errno == ERANGE, "errno changed by the handler at signal " + std::to_string(i));
    }
    loop->run();

    // Records that fitted arrive whole and in order; the rest were dropped.
    Require(!burst.values.empty(), "nothing delivered");
    // If every record had fitted, the dropping path would not have been exercised and the case
    // would prove nothing.
    Require(burst.values.size() < static_cast<std::size_t>(kBurst),
            "the burst never filled the socket pair (" + std::to_string(burst.values.size()) + ")");
    Require(burst.values.front() == 1, "first record");
    // With 1 at index 0, requiring i + 1 at index i rules out gaps as well as swaps: the values
    // must be an unbroken run from 1, with all losses at the end.
    for (std::size_t i = 1; i < burst.values.size(); ++i)
        Require(burst.values[i] == static_cast<int>(i) + 1, "record " + std::to_string(i) + " out of order");

    _exit(0);
}

// Shows that a thread from StartWorkerThread keeps routed signals blocked. Routing is installed
// before the worker starts, so the routed set is known by then.
void WorkerChild()
{
    auto loop = GuardedLoop();
    Received received{loop.get(), 1, {}};
    const sigset_t set = SetOf({SIGUSR1});
    Require(InstallSignalToSocket(&set, *loop, Record, &received) == 0, "install");

    int wake[2];
    Require(pipe(wake) == 0, "pipe");
    // Also serves as the start signal: no thread has id 0, so the main thread spins until the
    // worker has stored its own.
    std::atomic<pid_t> workerTid{0};
    std::atomic<bool> workerDone{false};
    int pollResult = 0;
    int pollErrno = 0;
    std::thread worker = platform::StartWorkerThread([&] {
        workerTid = testutil::CurrentThreadId();
        pollfd entry{wake[0], POLLIN, 0};
        pollResult = poll(&entry, 1, 60000);
        pollErrno = errno;
        workerDone = true;
    });
    while (workerTid == 0)
        std::this_thread::yield();
    // The signals must arrive while the worker sits in poll. Sent earlier, they could not show
    // that the call goes uninterrupted.
    Require(testutil::WaitUntilBlockedIn(workerTid, testutil::PollSyscalls()), "worker never blocked in poll");
    Require(HasSignal(MaskOf(TaskStatus(workerTid), "SigBlk:"), SIGUSR1), "worker does not block SIGUSR1");

    // With the main thread blocking it for a moment, the kernel would hand a signal to
    // any thread that accepts it: the worker must not.
    const sigset_t block = SetOf({SIGUSR1});
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    // Five sends of a standard signal merge into one pending instance, which is why a single
    // callback is expected at the end.
    for (int i = 0; i < 5; ++i)
        kill(getpid(), SIGUSR1);
    // ShdPnd lists signals pending for the process as a whole. Seeing SIGUSR1 there proves that no
    // thread has taken it, the worker included.
    while (!HasSignal(MaskOf("/proc/self/status", "ShdPnd:"), SIGUSR1)) {
        Require(!workerDone, "worker's poll ended early: " + std::to_string(pollResult) + " errno " +
                                 std::to_string(pollErrno));
        std::this_thread::yield();
    }
    // One readable byte makes poll return 1. An interrupted poll would have given -1 with EINTR
    // even under SA_RESTART, since Linux never restarts poll after a handler has run.
    Require(write(wake[1], "x", 1) == 1, "wake");
    worker.join();
    Require(pollResult == 1, "worker's poll gave " + std::to_string(pollResult) + " errno " + std::to_string(pollErrno));

    // The pending signal reaches the run loop once the main thread accepts it again.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Unblocking delivered the pending signal before pthread_sigmask returned, so the handler has
    // already run when the loop starts.
    loop->run();
    Require(received.infos.size() == 1 && received.infos[0].si_signo == SIGUSR1, "routed signal after unblocking");
    _exit(0);
}

// Makes the installation fail halfway, then checks the return value, the signal's disposition and
// a second attempt in the same process.
void FailedInstallChild()
{
    auto loop = GuardedLoop();
    Received received{loop.get(), 1, {}};
    const sigset_t set = SetOf({SIGUSR1});

    // No descriptor left: socketpair fails and nothing stays installed.
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // The limit is one above the highest descriptor number allowed. If dup returned 9, then 0 to 8
    // are in use, and a limit of 9 leaves no number for a new descriptor. Only the soft limit is
    // lowered, so it can be raised again.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &tight);
    const int failed = InstallSignalToSocket(&set, *loop, Record, &received);
    setrlimit(RLIMIT_NOFILE, &saved);
    Require(failed == EMFILE, "expected EMFILE, got " + std::to_string(failed));
    struct sigaction action {};
    sigaction(SIGUSR1, nullptr, &action);
    Require(action.sa_handler == SIG_DFL, "handler installed by a failed installation");

    // The failed attempt left no state behind: a retry installs.
    Require(InstallSignalToSocket(&set, *loop, Record, &received) == 0, "retry");
    // A fresh value sent through the whole path shows that the retry really routes signals and
    // doesn't merely return 0.
    Queue(SIGUSR1, 7);
    loop->run();
    Require(received.infos.size() == 1 && received.infos[0].si_value.sival_int == 7, "callback after retry");
    _exit(0);
}

// Fills the callback argument in cases that never run their loop.
void Ignore(const siginfo_t*, void*) {}

// A real handler, distinct from both SIG_IGN and SIG_DFL, so the test can see that IgnoreSIGPIPE
// replaced it.
void IgnoreSignal(int) {}

} // namespace

// Runs in the test process itself and not in a child, so the previous disposition is saved first
// and put back at the end.
TEST(IgnoreSIGPIPE, KeepsMaskAndFlags)
{
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);

    struct sigaction before {};
    before.sa_handler = IgnoreSignal;
    sigemptyset(&before.sa_mask);
    // A mask entry and flags that are not defaults show whether only the handler is exchanged or
    // the whole structure is reset.
    sigaddset(&before.sa_mask, SIGUSR2);
    before.sa_flags = SA_RESTART | SA_NODEFER;
    ASSERT_EQ(sigaction(SIGPIPE, &before, nullptr), 0);

    EXPECT_EQ(IgnoreSIGPIPE(), 0);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    EXPECT_EQ(sigismember(&after.sa_mask, SIGUSR2), 1);
    EXPECT_EQ(after.sa_flags & (SA_RESTART | SA_NODEFER), SA_RESTART | SA_NODEFER);

    // A plain write to a closed pipe now reports EPIPE instead of ending the process.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // With the read end closed, a write raises SIGPIPE, whose default action would end the test
    // program.
    close(pipeFds[0]);
    EXPECT_EQ(write(pipeFds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pipeFds[1]);
    sigaction(SIGPIPE, &saved, nullptr);
}

class SignalToSocketDeathTest : public testing::Test {
protected:
    // This style starts the binary afresh for each death test instead of continuing in a bare
    // fork, so every child begins without routing installed.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalToSocketDeathTest, TwoRaisesGiveTwoCallbacksWithTheirOwnSiginfo)
{
    EXPECT_EXIT(TwoSignalsChild(), testing::ExitedWithCode(0), "");
}

TEST_F(SignalToSocketDeathTest, BurstThatFillsThePairDropsRecordsWithoutAborting)
{
    EXPECT_EXIT(BurstChild(), testing::ExitedWithCode(0), "");
}

TEST_F(SignalToSocketDeathTest, WorkerThreadIsNeverInterrupted)
{
    EXPECT_EXIT(WorkerChild(), testing::ExitedWithCode(0), "");
}

TEST_F(SignalToSocketDeathTest, FailedInstallationLeavesNothingBehind)
{
    EXPECT_EXIT(FailedInstallChild(), testing::ExitedWithCode(0), "");
}

TEST_F(SignalToSocketDeathTest, SecondInstallationAborts)
{
    // The second call runs only if the first returned 0. A failing first installation therefore
    // lets the block finish normally, and the case fails for want of a death.
    EXPECT_DEATH(
        {
            auto loop = platform::CreateAsioRunLoop();
            const sigset_t set = SetOf({SIGUSR2});
            if (InstallSignalToSocket(&set, *loop, Ignore, nullptr) == 0)
                InstallSignalToSocket(&set, *loop, Ignore, nullptr);
        },
        "Check failed: gSignalSinkFD == -1");
}

TEST_F(SignalToSocketDeathTest, MissingArgumentsAbort)
{
    auto loop = platform::CreateAsioRunLoop();
    const sigset_t set = SetOf({SIGUSR2});
    // Each statement gets its own child, so both calls meet a process in which nothing is
    // installed, and only the null argument can trigger the check.
    EXPECT_DEATH(InstallSignalToSocket(nullptr, *loop, Ignore, nullptr), "Check failed: sigSet != nullptr");
    EXPECT_DEATH(InstallSignalToSocket(&set, *loop, nullptr, nullptr), "Check failed: callback != nullptr");
}
