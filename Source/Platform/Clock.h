// The time source of timers and delayed work, so that schedules can be checked in
// virtual time: the steady clock is the real one; a VirtualClock moves only when a test
// advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace platform {

class Sleeper;

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // The process-wide real (monotonic) clock.
    static Clock& steady();

    // t + d, held at TimePoint::max() instead of overflowing; a negative d counts as zero.
    static TimePoint later(TimePoint t, Duration d);

protected:
    friend class Sleeper;
    // Blocks the sleeper's thread (its lock held on entry and on return) until the
    // sleeper is woken or `deadline` has come on this clock. May return early: the
    // sleeper checks again.
    virtual void block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock,
                       TimePoint deadline) = 0;
    virtual void woke(Sleeper&) {}
    virtual void attach(Sleeper&) {}
    virtual void detach(Sleeper&) {}
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override;

private:
    void block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock,
               TimePoint deadline) override;
};

// The steady clock run `speed` times as fast from the clock's creation on, for programs
// whose test hook shortens every wait of theirs at once.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double speed);
    TimePoint now() const override;

private:
    void block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock,
               TimePoint deadline) override;

    const TimePoint origin_;
    const double speed_;
};

// Time that moves only through advance(). Thread-safe.
//
// The clock knows every Sleeper on it, so it can run tests in lockstep: advance() and
// settle() first wait until every sleeper is asleep (not due, not woken) or retired, and
// advance() waits for that again after moving the time. When it returns, the timers and
// queue tasks that came due have run and their workers sleep again. Work that never
// sleeps again (a task waiting for the advancing thread) therefore blocks advance().
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(TimePoint start = TimePoint(std::chrono::hours(1)));
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    TimePoint now() const override;
    void advance(Duration by);
    // Moves to `to`; an earlier or equal time only settles.
    void advanceTo(TimePoint to);
    // Waits until every sleeper on the clock is asleep and not due, or retired.
    void settle();

private:
    struct Entry {
        bool blocked = false;
        TimePoint deadline{};
    };

    bool settled() const; // mutex_ held

    void block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock,
               TimePoint deadline) override;
    void woke(Sleeper& sleeper) override;
    void attach(Sleeper& sleeper) override;
    void detach(Sleeper& sleeper) override;

    std::atomic<Duration::rep> now_;
    std::mutex mutex_; // taken after a sleeper's own mutex, never before
    std::condition_variable moved_;   // time moved or a sleeper was woken
    std::condition_variable settled_; // a sleeper went to sleep or ended
    std::map<Sleeper*, Entry> sleepers_;
};

// The place where one worker thread waits for a moment on a clock; other threads cut
// the wait short with wake(). A wake() that comes while nobody sleeps is kept for the
// next sleep, so a change made just before sleeping is never missed. The clock must
// outlive the sleeper.
class Sleeper {
public:
    explicit Sleeper(Clock& clock);
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Returns true when woken by wake(), false when `deadline` has come on the clock.
    // TimePoint::max() sleeps until woken. One thread at a time.
    bool sleepUntil(Clock::TimePoint deadline);
    // Any thread.
    void wake();
    // The owner's worker will never sleep again: a VirtualClock stops waiting for it.
    // Later sleeps return at once.
    void retire();

    Clock& clock() const { return clock_; }

private:
    friend class SteadyClock;
    friend class ScaledClock;
    friend class VirtualClock;

    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> woken_{false}; // written under mutex_; read by VirtualClock too
    bool retired_ = false;
};

} // namespace platform
