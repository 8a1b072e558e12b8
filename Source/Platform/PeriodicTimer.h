// A repeating timer on a worker thread of its own, with a cancel handler; the print
// heartbeat runs on it.
#pragma once

#include "Platform/Clock.h"

#include <functional>
#include <memory>
#include <thread>

namespace platform {

class PeriodicTimer {
public:
    using Handler = std::function<void()>;

    // Starts at once: onFire runs `first` from now, then every `interval` after the
    // previous planned time; a late fire covers the planned times it missed (no burst),
    // and the timer goes on with the next planned time ahead. A zero interval fires
    // once. onFire and onCancel run on the timer's worker thread (routed signals
    // blocked), one at a time. `clock` must outlive the timer.
    PeriodicTimer(Clock::Duration first, Clock::Duration interval, Handler onFire,
                  Handler onCancel = {}, Clock& clock = Clock::steady());

    // Cancels, then waits until the cancel handler has run; from inside a handler it
    // does not wait (the worker finishes on its own).
    ~PeriodicTimer();

    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Stops the timer: no new fire starts, one under way ends normally, then onCancel
    // runs once on the worker, after the last fire. Any thread, also from onFire; does
    // not wait for the worker; later calls do nothing.
    void cancel();

private:
    struct State;
    static void Work(const std::shared_ptr<State>& state, Clock::TimePoint firstDue,
                     Clock::Duration interval);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace platform
