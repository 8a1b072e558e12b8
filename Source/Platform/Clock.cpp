/*
 * Sleeper::sleepUntil loops under the sleeper's mutex and leaves the blocking to its clock,
 * rechecking flag and time because block() may return early. The real clocks wait on the sleeper's
 * own condition variable. The virtual clock waits on its own instead and keeps an entry per
 * attached sleeper, from which it tells whether all are asleep. Where both mutexes are held, the
 * sleeper's is taken first.
 */
#include "Platform/Clock.h"

namespace platform {

Clock& Clock::steady()
{
    static SteadyClock clock;
    return clock;
}

Clock::TimePoint Clock::later(TimePoint t, Duration d)
{
    if (d <= Duration::zero())
        return t;
    // Compared by subtraction because t + d itself could overflow. With a maximum of 100, t = 95
    // and d = 10, 95 > 90 gives the maximum.
    if (t > TimePoint::max() - d)
        return TimePoint::max();
    return t + d;
}

Clock::TimePoint SteadyClock::now() const
{
    return std::chrono::steady_clock::now();
}

void SteadyClock::block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline)
{
    if (deadline == TimePoint::max())
        sleeper.cv_.wait(lock);
    else
        sleeper.cv_.wait_until(lock, deadline);
}

ScaledClock::ScaledClock(double speed)
    : origin_(std::chrono::steady_clock::now()), speed_(speed > 0 ? speed : 1.0)
{
}

Clock::TimePoint ScaledClock::now() const
{
    const auto real = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_);
    // At speed 10, two real seconds after creation read as origin_ plus 20 s.
    return origin_ + std::chrono::duration_cast<Duration>(real * speed_);
}

void ScaledClock::block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock, TimePoint deadline)
{
    // Kept out of the division below: at a speed under 1 the quotient would no longer fit the
    // duration.
    if (deadline == TimePoint::max()) {
        sleeper.cv_.wait(lock);
        return;
    }
    // The real moment at which this clock shows `deadline`.
    const auto scaled = std::chrono::duration<double>(deadline - origin_);
    sleeper.cv_.wait_until(lock, origin_ + std::chrono::duration_cast<Duration>(scaled / speed_));
}

VirtualClock::VirtualClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

VirtualClock::~VirtualClock() = default;

Clock::TimePoint VirtualClock::now() const
{
    return TimePoint(Duration(now_.load()));
}

void VirtualClock::advance(Duration by)
{
    advanceTo(later(now(), by));
}

bool VirtualClock::settled() const
{
    const TimePoint current = now();
    for (const auto& [sleeper, entry] : sleepers_) {
        // A sleeper that is due or woken may still be marked blocked because its thread has not
        // run yet, so it counts as busy.
        if (!entry.blocked || entry.deadline <= current || sleeper->woken_.load())
            return false;
    }
    return true;
}

void VirtualClock::settle()
{
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return settled(); });
}

void VirtualClock::advanceTo(TimePoint to)
{
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return settled(); });
    if (to <= now())
        return;
    now_.store(to.time_since_epoch().count());
    moved_.notify_all();
    // The sleepers made due leave their sleep, do their work and sleep again.
    settled_.wait(lock, [this] { return settled(); });
}

void VirtualClock::block(Sleeper& sleeper, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline)
{
    std::unique_lock clockLock(mutex_);
    Entry& entry = sleepers_[&sleeper]; // attached, so present; detached only by its owner
    entry.blocked = true;
    entry.deadline = deadline;
    settled_.notify_all();
    // Wait on the clock's own mutex: advance() then never needs a sleeper's mutex, and a
    // wake() is seen through the flag, read under this same mutex after it was set.
    lock.unlock();
    moved_.wait(clockLock, [&] { return now() >= deadline || sleeper.woken_.load(); });
    entry.blocked = false;
    // Released before the sleeper's mutex is retaken: retire() holds that one while detach() takes
    // this one, so the opposite order here could deadlock.
    clockLock.unlock();
    lock.lock();
}

void VirtualClock::woke(Sleeper&)
{
    // Needed although nothing is written here: without it the notification could fall between a
    // sleeper's check of woken_ and its wait, and be lost.
    std::lock_guard lock(mutex_);
    moved_.notify_all();
    settled_.notify_all(); // a woken sleeper is at work until it sleeps again
}

void VirtualClock::attach(Sleeper& sleeper)
{
    std::lock_guard lock(mutex_);
    sleepers_[&sleeper] = Entry{};
}

void VirtualClock::detach(Sleeper& sleeper)
{
    std::lock_guard lock(mutex_);
    sleepers_.erase(&sleeper);
    settled_.notify_all();
}

Sleeper::Sleeper(Clock& clock) : clock_(clock)
{
    clock_.attach(*this);
}

Sleeper::~Sleeper()
{
    retire();
}

void Sleeper::retire()
{
    std::lock_guard lock(mutex_);
    // The destructor retires too, so the flag keeps detach() to one call.
    if (!retired_)
        clock_.detach(*this);
    retired_ = true;
}

bool Sleeper::sleepUntil(Clock::TimePoint deadline)
{
    std::unique_lock lock(mutex_);
    while (!retired_ && !woken_.load() && clock_.now() < deadline)
        clock_.block(*this, lock, deadline);
    // Reading and clearing in one step uses up the wake. One that is pending when the deadline
    // passes still gives true.
    return woken_.exchange(false);
}

void Sleeper::wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_.store(true);
        cv_.notify_all();
    }
    clock_.woke(*this);
}

} // namespace platform
