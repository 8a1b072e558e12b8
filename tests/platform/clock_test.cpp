#include "Platform/Clock.h"

#include "tests/platform/Rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Clock, LaterSaturatesInsteadOfOverflowing)
{
    const Clock::TimePoint t(1h);
    EXPECT_EQ(Clock::later(t, 5s), t + 5s);
    EXPECT_EQ(Clock::later(t, -5s), t);
    EXPECT_EQ(Clock::later(t, Clock::Duration::max()), Clock::TimePoint::max());
    EXPECT_EQ(Clock::later(Clock::TimePoint::max(), 1ns), Clock::TimePoint::max());
}

TEST(Clock, WakeBeforeSleepIsKeptForTheNextSleep)
{
    for (Clock* clock : {&Clock::steady(), static_cast<Clock*>(nullptr)}) {
        VirtualClock virtualClock;
        Sleeper sleeper(clock ? *clock : virtualClock);
        sleeper.wake();
        EXPECT_TRUE(sleeper.sleepUntil(Clock::TimePoint::max()));
        sleeper.retire();
    }
}

TEST(VirtualClock, MovesOnlyWhenAdvanced)
{
    VirtualClock clock(Clock::TimePoint(10s));
    EXPECT_EQ(clock.now(), Clock::TimePoint(10s));
    clock.advance(250ms);
    EXPECT_EQ(clock.now(), Clock::TimePoint(10250ms));
    clock.advanceTo(Clock::TimePoint(5s)); // backwards: no change
    EXPECT_EQ(clock.now(), Clock::TimePoint(10250ms));
}

// advance() returns only after the sleeper that came due has woken and is done, so the
// test can check the outcome at once; before the deadline the sleeper provably sleeps.
TEST(VirtualClock, AdvanceWakesDueSleepersInLockstep)
{
    VirtualClock clock;
    const Clock::TimePoint deadline = clock.now() + 10s;
    std::atomic<bool> returned{false};
    Clock::TimePoint wokeAt{};
    bool wokenByWake = true;
    Sleeper sleeper(clock);
    std::thread worker([&] {
        wokenByWake = sleeper.sleepUntil(deadline);
        wokeAt = clock.now();
        returned = true;
        sleeper.retire();
    });
    clock.advance(9s);
    EXPECT_FALSE(returned);
    clock.advance(1s);
    EXPECT_TRUE(returned);
    worker.join();
    EXPECT_FALSE(wokenByWake);
    EXPECT_EQ(wokeAt, deadline);
}

TEST(VirtualClock, WakeCutsASleepShort)
{
    VirtualClock clock;
    Sleeper sleeper(clock);
    test::Counter done;
    bool woken = false;
    std::thread worker([&] {
        woken = sleeper.sleepUntil(clock.now() + 1h);
        done.add();
    });
    clock.settle(); // asleep now
    sleeper.wake();
    ASSERT_TRUE(done.waitFor(1));
    worker.join();
    EXPECT_TRUE(woken);
    sleeper.retire();
}

TEST(SteadyClock, SleepEndsAtTheDeadline)
{
    Sleeper sleeper(Clock::steady());
    EXPECT_FALSE(sleeper.sleepUntil(Clock::steady().now() + 1ms));
}

// A minute of a clock ten thousand times as fast passes in a few real milliseconds, and
// a sleep for it ends with the clock at or past its deadline.
TEST(ScaledClock, ASleepEndsWhenTheFastClockShowsItsDeadline)
{
    ScaledClock clock(10000);
    Sleeper sleeper(clock);
    const Clock::TimePoint deadline = clock.now() + 60s;
    EXPECT_FALSE(sleeper.sleepUntil(deadline));
    EXPECT_GE(clock.now(), deadline);
}

} // namespace
} // namespace platform
