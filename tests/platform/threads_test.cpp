/*
 * Checks that a chosen set of signals, the routed ones, is blocked in every kind of thread started
 * here: a bare worker, both queues and the timer. The fixture sets the routed set before each
 * test. Each thread records its own signal mask, and the test reads it only after a join, a sync()
 * or a counter has shown that it was written.
 */
#include "Platform/GlobalQueue.h"
#include "Platform/PeriodicTimer.h"
#include "Platform/SerialQueue.h"
#include "Platform/Threads.h"

#include "tests/platform/Rendezvous.h"

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>

namespace platform {
namespace {

sigset_t CurrentMask()
{
    sigset_t mask;
    // With no new set given, the call changes nothing and only reports the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

class RoutedSignalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sigset_t routed;
        sigemptyset(&routed);
        for (int signal : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2})
            sigaddset(&routed, signal);
        SetRoutedSignals(routed);
    }
    void TearDown() override
    {
        // The routed set outlives the fixture, so it is emptied for the tests that follow.
        sigset_t none;
        sigemptyset(&none);
        SetRoutedSignals(none);
    }

    static void ExpectRoutedBlocked(const sigset_t& mask)
    {
        for (int signal : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2})
            EXPECT_EQ(sigismember(&mask, signal), 1) << signal;
        // SIGTERM is left out of the set, which shows that threads do not simply block everything.
        EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
    }
};

TEST_F(RoutedSignalsTest, RoutedSetIsKept)
{
    const sigset_t routed = RoutedSignals();
    EXPECT_EQ(sigismember(&routed, SIGQUIT), 1);
    EXPECT_EQ(sigismember(&routed, SIGTERM), 0);
}

TEST_F(RoutedSignalsTest, WorkerThreadBlocksThemAndCreatorKeepsItsMask)
{
    const sigset_t before = CurrentMask();
    // A new thread inherits its creator's mask, so a signal already blocked here would prove
    // nothing about the worker.
    ASSERT_EQ(sigismember(&before, SIGUSR1), 0);
    sigset_t inWorker;
    std::thread worker = StartWorkerThread([&] { inWorker = CurrentMask(); });
    worker.join();
    ExpectRoutedBlocked(inWorker);
    const sigset_t after = CurrentMask();
    for (int signal = 1; signal < NSIG; ++signal)
        EXPECT_EQ(sigismember(&before, signal), sigismember(&after, signal)) << signal;
}

// Queues and timers start their threads the same way.
TEST_F(RoutedSignalsTest, QueueAndTimerThreadsBlockThem)
{
    sigset_t serialMask, globalMask, timerMask;
    SerialQueue serial;
    serial.sync([&] { serialMask = CurrentMask(); });
    ExpectRoutedBlocked(serialMask);

    GlobalQueue global;
    test::Counter ran;
    ASSERT_TRUE(global.async([&] {
        globalMask = CurrentMask();
        ran.add();
    }));
    ASSERT_TRUE(ran.waitFor(1));
    ExpectRoutedBlocked(globalMask);

    test::Counter fired;
    // The first run comes at once and the next an hour later, so the mask is not written again
    // while it is read.
    PeriodicTimer timer(std::chrono::milliseconds(0), std::chrono::hours(1), [&] {
        timerMask = CurrentMask();
        fired.add();
    });
    ASSERT_TRUE(fired.waitFor(1));
    ExpectRoutedBlocked(timerMask);
}

} // namespace
} // namespace platform
