/*
 * Checks when a periodic timer fires and how it ends: a first delay, then a fixed grid of
 * intervals, then a single cancel event after the last fire. A Recorder supplies both handlers and
 * logs them into one list, which lets a test compare fires and cancel by order as well as by time.
 * The fixture's tests step a virtual clock by hand, so the expected times are exact sums from the
 * start time. The last test uses real time and a second thread's cancel instead.
 */
#include "Platform/PeriodicTimer.h"

#include "tests/platform/Rendezvous.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Records fires (at their virtual time) and the cancel, in the order they happen.
class Recorder {
public:
    // Keeps a reference, so the clock must outlive the recorder.
    explicit Recorder(Clock& clock) : clock_(clock) {}

    // The handler captures this recorder, which must therefore outlive the timer that holds it. In
    // the fixture the timers are locals of the test body and go first.
    PeriodicTimer::Handler fire()
    {
        return [this] { add("fire", clock_.now()); };
    }
    PeriodicTimer::Handler cancel()
    {
        return [this] { add("cancel", clock_.now()); };
    }
    std::vector<std::pair<std::string, Clock::TimePoint>> events() const
    {
        // Returns a copy made under the lock, since a handler may add an event while the test
        // reads.
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Clock::TimePoint> fireTimes() const
    {
        std::vector<Clock::TimePoint> times;
        // Walks the copy from events(), so the lock is not held during the loop.
        for (const auto& [what, when] : events())
            if (what == "fire")
                times.push_back(when);
        return times;
    }
    int count(const std::string& what) const
    {
        int n = 0;
        for (const auto& event : events())
            n += event.first == what;
        return n;
    }

private:
    void add(const char* what, Clock::TimePoint when)
    {
        // The time was read before the lock was taken; the lock orders the entries.
        std::lock_guard lock(mutex_);
        events_.emplace_back(what, when);
    }

    Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Clock::TimePoint>> events_;
};

class PeriodicOnVirtualClock : public ::testing::Test {
protected:
    VirtualClock clock_;
    // Members are initialised in declaration order, so clock_ has to stay above start_ and
    // recorder_.
    const Clock::TimePoint start_ = clock_.now();
    Recorder recorder_{clock_};
};

// The print heartbeat: first after 2 s, then every 28 s.
TEST_F(PeriodicOnVirtualClock, FiresAtFirstThenEveryIntervalAndCancelsOnceAfterTheLastFire)
{
    PeriodicTimer timer(2s, 28s, recorder_.fire(), recorder_.cancel(), clock_);
    // One millisecond short of the first fire at 2 s.
    clock_.advance(1999ms);
    EXPECT_TRUE(recorder_.fireTimes().empty());
    clock_.advance(1ms);
    EXPECT_EQ(recorder_.fireTimes(), std::vector{start_ + 2s});
    clock_.advance(27s);
    EXPECT_EQ(recorder_.fireTimes().size(), 1u);
    // Reaches 30 s, which is 2 + 28; the next two steps reach 58 and 86.
    clock_.advance(1s);
    clock_.advance(28s);
    clock_.advance(28s);
    EXPECT_EQ(recorder_.fireTimes(),
              (std::vector{start_ + 2s, start_ + 30s, start_ + 58s, start_ + 86s}));

    timer.cancel();
    clock_.settle(); // the cancel handler has run
    clock_.advance(10min);
    const auto events = recorder_.events();
    // Four fires and one cancel.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.back().first, "cancel");
    timer.cancel(); // again: nothing more
    clock_.settle();
    EXPECT_EQ(recorder_.count("cancel"), 1);
}

// Planned times missed in one jump collapse into one fire; the grid stays.
TEST_F(PeriodicOnVirtualClock, MissedFiresCollapseIntoOne)
{
    PeriodicTimer timer(2s, 28s, recorder_.fire(), recorder_.cancel(), clock_);
    clock_.advance(100s); // 2, 30, 58 and 86 went by
    EXPECT_EQ(recorder_.fireTimes(), std::vector{start_ + 100s});
    // Now at 113 s. A grid restarted at the late fire would next be due at 128 s, but the planned
    // one has 2 + 4 * 28 = 114.
    clock_.advance(13s);
    EXPECT_EQ(recorder_.fireTimes().size(), 1u);
    clock_.advance(1s); // 114: the next planned time ahead
    EXPECT_EQ(recorder_.fireTimes(), (std::vector{start_ + 100s, start_ + 114s}));
}

TEST_F(PeriodicOnVirtualClock, CancelBeforeTheFirstFireStillRunsTheCancelHandler)
{
    PeriodicTimer timer(2s, 28s, recorder_.fire(), recorder_.cancel(), clock_);
    clock_.advance(1s);
    timer.cancel();
    // Long enough for many intervals, so a fire that survived the cancel would show.
    clock_.advance(1h);
    EXPECT_EQ(recorder_.count("fire"), 0);
    EXPECT_EQ(recorder_.count("cancel"), 1);
}

TEST_F(PeriodicOnVirtualClock, CancelFromTheFireHandlerEndsAfterThatFire)
{
    // Declared ahead of the timer because the fire handler reaches its own timer through this
    // pointer.
    std::unique_ptr<PeriodicTimer> timer;
    int fires = 0;
    timer = std::make_unique<PeriodicTimer>(
        1s, 1s,
        [&] {
            // Builds a handler and calls it at once, so the fire is logged before the cancel is
            // asked for.
            recorder_.fire()();
            if (++fires == 3)
                timer->cancel();
        },
        recorder_.cancel(), clock_);
    clock_.advance(1s);
    clock_.advance(1s);
    clock_.advance(1s);
    // A fourth fire would be due here; the log must stay at three fires and the cancel.
    clock_.advance(1s);
    EXPECT_EQ(recorder_.count("fire"), 3);
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back().first, "cancel");
}

TEST_F(PeriodicOnVirtualClock, DestroyingCancelsAndWaitsForTheCancelHandler)
{
    {
        PeriodicTimer timer(1s, 1s, recorder_.fire(), recorder_.cancel(), clock_);
        clock_.advance(1s);
    }
    // No settle() before these checks: the destructor alone must have waited for the cancel
    // handler.
    EXPECT_EQ(recorder_.count("fire"), 1);
    EXPECT_EQ(recorder_.count("cancel"), 1);
}

// Real time with small intervals: only order and count are checked.
TEST(PeriodicTimer, RealTimeRunCancelledFromAnotherThread)
{
    Recorder recorder(Clock::steady());
    test::Counter fires;
    {
        PeriodicTimer timer(
            1ms, 2ms,
            [&] {
                recorder.fire()();
                fires.add();
            },
            recorder.cancel());
        ASSERT_TRUE(fires.waitFor(5));
        timer.cancel();
    }
    const auto events = recorder.events();
    // Five awaited fires and the cancel; more fires may slip in before cancel() takes effect.
    ASSERT_GE(events.size(), 6u);
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i].first, "fire") << i;
    EXPECT_EQ(events.back().first, "cancel");
    EXPECT_EQ(recorder.count("cancel"), 1);
    // Compares neighbouring fires only: with six events, i runs from 1 to 4 and leaves out the
    // cancel at index 5.
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
        EXPECT_LE(events[i - 1].second, events[i].second);
}

} // namespace
} // namespace platform
