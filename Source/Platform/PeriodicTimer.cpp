/*
 * Runs a handler on one worker thread along a series of planned times, each a fixed interval after
 * the last. Work reads the cancelled flag before each sleep or fire; cancel sets it and wakes the
 * sleeper, which leads to the cancel handler and the worker's end.
 */
#include "Platform/PeriodicTimer.h"

#include "Platform/Threads.h"

#include <mutex>

namespace platform {

struct PeriodicTimer::State {
    State(Clock& c, Handler fire, Handler cancelled)
        : sleeper(c), onFire(std::move(fire)), onCancel(std::move(cancelled))
    {
    }

    Sleeper sleeper;
    std::mutex mutex;
    bool cancelled = false;
    Handler onFire;
    Handler onCancel;
};

PeriodicTimer::PeriodicTimer(Clock::Duration first, Clock::Duration interval, Handler onFire,
                             Handler onCancel, Clock& clock)
    : state_(std::make_shared<State>(clock, std::move(onFire), std::move(onCancel)))
{
    const Clock::TimePoint firstDue = Clock::later(clock.now(), first);
    worker_ = StartWorkerThread([state = state_, firstDue, interval] {
        Work(state, firstDue, interval);
    });
}

PeriodicTimer::~PeriodicTimer()
{
    cancel();
    // A handler that destroys the timer is on the worker itself, where join would wait for its own
    // thread.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void PeriodicTimer::cancel()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->sleeper.wake();
}

void PeriodicTimer::Work(const std::shared_ptr<State>& state, Clock::TimePoint firstDue,
                         Clock::Duration interval)
{
    Clock& clock = state->sleeper.clock();
    Clock::TimePoint due = firstDue;
    for (;;) {
        {
            // Held for the flag alone: handlers run without the mutex, so onFire may call cancel.
            std::lock_guard lock(state->mutex);
            if (state->cancelled)
                break;
        }
        if (clock.now() < due) {
            state->sleeper.sleepUntil(due); // cancel() wakes it
            continue;
        }
        if (state->onFire)
            state->onFire();
        if (interval <= Clock::Duration::zero()) {
            // The worker stays, asleep, after its single fire, because onCancel still has to run
            // when the timer is cancelled.
            due = Clock::TimePoint::max();
            continue;
        }
        const Clock::TimePoint now = clock.now();
        due = Clock::later(due, interval);
        // With due 110 after the step, an interval of 10 and now at 137, (27 / 10 + 1) * 10 = 30
        // moves due to 140. A planned time equal to now also counts as covered.
        if (due <= now) {
            // Planned times that went by while the handler ran (or the fire came late)
            // are covered by the fire just made: go on with the first one still ahead.
            due = Clock::later(due, ((now - due) / interval + 1) * interval);
        }
    }
    if (state->onCancel)
        state->onCancel();
    state->sleeper.retire();
}

} // namespace platform
