#include "Platform/OneShotTimer.h"

#include "tests/platform/Rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Fires recorded in virtual time.
class OneShotOnVirtualClock : public ::testing::Test {
protected:
    std::vector<Clock::TimePoint> fires() const
    {
        std::lock_guard lock(mutex_);
        return fires_;
    }

    VirtualClock clock_;
    const Clock::TimePoint start_ = clock_.now();
    mutable std::mutex mutex_;
    std::vector<Clock::TimePoint> fires_;
    OneShotTimer timer_{[this] {
                            std::lock_guard lock(mutex_);
                            fires_.push_back(clock_.now());
                        },
                        clock_};
};

TEST_F(OneShotOnVirtualClock, FiresOnceWhenTheDelayHasPassed)
{
    timer_.arm(30s);
    EXPECT_TRUE(timer_.armed());
    clock_.advance(29s);
    EXPECT_TRUE(fires().empty());
    clock_.advance(1s);
    EXPECT_EQ(fires(), std::vector{start_ + 30s});
    EXPECT_FALSE(timer_.armed());
    clock_.advance(10min);
    EXPECT_EQ(fires().size(), 1u);
}

TEST_F(OneShotOnVirtualClock, RearmingReplacesTheEarlierDeadline)
{
    timer_.arm(30s);
    clock_.advance(10s);
    timer_.arm(120s);
    clock_.advance(20s); // the first deadline
    EXPECT_TRUE(fires().empty());
    clock_.advance(100s);
    EXPECT_EQ(fires(), std::vector{start_ + 130s});
}

TEST_F(OneShotOnVirtualClock, InvalidatedTimerNeverFires)
{
    timer_.arm(30s);
    clock_.advance(10s);
    timer_.invalidate();
    EXPECT_FALSE(timer_.armed());
    clock_.advance(1h);
    EXPECT_TRUE(fires().empty());
    // It can be armed again afterwards.
    timer_.arm(0s);
    clock_.settle();
    EXPECT_EQ(fires(), std::vector{start_ + 10s + 1h});
}

// With an executor the fire is handed over when due; an invalidate between the hand-over
// and its run drops it.
TEST(OneShotTimer, ExecutorFireHandedOverThenInvalidatedIsDropped)
{
    VirtualClock clock;
    std::mutex mutex;
    std::vector<std::function<void()>> handed;
    int fires = 0;
    OneShotTimer timer([&] { ++fires; }, clock, [&](std::function<void()> fn) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(fn));
    });
    auto takeHanded = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(handed, {});
    };

    timer.arm(5s);
    clock.advance(5s);
    auto first = takeHanded();
    ASSERT_EQ(first.size(), 1u);
    first[0]();
    EXPECT_EQ(fires, 1);

    timer.arm(5s);
    clock.advance(5s);
    auto second = takeHanded();
    ASSERT_EQ(second.size(), 1u);
    timer.invalidate();
    second[0]();
    EXPECT_EQ(fires, 1);

    timer.arm(5s);
    clock.advance(5s);
    auto third = takeHanded();
    ASSERT_EQ(third.size(), 1u);
    timer.arm(1h); // re-armed before the handed fire ran: that fire is stale
    third[0]();
    EXPECT_EQ(fires, 1);
}

// The callback may invalidate, re-arm or destroy its own timer without deadlock.
TEST(OneShotTimer, CallbackMayInvalidateRearmOrDestroyItsTimer)
{
    test::Counter fired;
    std::unique_ptr<OneShotTimer> timer;
    int rounds = 0;
    timer = std::make_unique<OneShotTimer>([&] {
        timer->invalidate();
        if (++rounds < 3)
            timer->arm(0ms);
        else
            timer.reset();
        fired.add();
    });
    timer->arm(0ms);
    ASSERT_TRUE(fired.waitFor(3));
    std::this_thread::yield();
    EXPECT_EQ(fired.value(), 3);
}

// Another thread re-arms and invalidates the timer while fires come due; no fire may
// run once invalidate() has returned. armedRound > closedRound holds exactly while the
// current round's arming is live.
TEST(OneShotTimer, NeverFiresAfterInvalidateReturns)
{
    constexpr int kRounds = 10000;
    std::atomic<int> armedRound{0};
    std::atomic<int> closedRound{0};
    std::atomic<int> lateFires{0};
    test::Counter fires;
    OneShotTimer timer([&] {
        if (closedRound.load() >= armedRound.load())
            ++lateFires;
        std::this_thread::yield(); // widen the window in which invalidate() must wait
        if (closedRound.load() >= armedRound.load())
            ++lateFires;
        fires.add();
    });

    std::thread driver([&] {
        std::mt19937 random(12345);
        for (int round = 1; round <= kRounds; ++round) {
            armedRound.store(round);
            const int kind = static_cast<int>(random() % 4);
            const auto delay = std::chrono::microseconds(random() % 50);
            timer.arm(delay);
            if (kind == 1) {
                timer.arm(delay); // re-armed before it fired
            } else if (kind == 2) {
                std::this_thread::sleep_for(delay);
            } else if (kind == 3) {
                const int before = fires.value();
                timer.arm(0us);
                fires.waitFor(before + 1); // a fire surely happens in this round
            }
            timer.invalidate();
            closedRound.store(round);
        }
    });
    driver.join();
    EXPECT_FALSE(timer.armed());
    EXPECT_EQ(lateFires.load(), 0);
    EXPECT_GT(fires.value(), 0);
    RecordProperty("fires", fires.value());
}

} // namespace
} // namespace platform
