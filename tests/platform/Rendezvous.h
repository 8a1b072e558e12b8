// Waiting helpers for the platform tests: every wait is bounded, so a hang becomes a
// failure instead of a ctest time-out. Nothing here measures time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::test {

inline constexpr std::chrono::seconds kHangLimit{30};

// Counts events from any thread; the test waits for a number of them.
class Counter {
public:
    void add()
    {
        std::lock_guard lock(mutex_);
        ++value_;
        changed_.notify_all();
    }
    int value() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // False when `n` was not reached within the hang limit.
    bool waitFor(int n) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangLimit, [&] { return value_ >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int value_ = 0;
};

// Closed until opened once.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangLimit, [&] { return open_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = false;
};

} // namespace platform::test
