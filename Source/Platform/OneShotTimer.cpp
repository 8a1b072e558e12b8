/*
 * Waits on one worker thread for the current due time, then sends the callback through Fire,
 * directly or by way of the executor. The arming state, a generation number and the list of
 * threads inside the callback are shared under one mutex. arm and invalidate change them and then
 * wake the sleeper, so that Work looks at them again. The worker and each handed-over fire hold
 * the state by shared_ptr, so a late fire can still find itself outdated after the timer object is
 * gone.
 */
#include "Platform/OneShotTimer.h"

#include "Platform/Threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

struct OneShotTimer::State {
    State(Clock& c, Callback fire, Executor exec)
        : sleeper(c), onFire(std::move(fire)), executor(std::move(exec))
    {
    }

    Sleeper sleeper;
    const Callback onFire;
    const Executor executor;

    mutable std::mutex mutex;
    std::condition_variable fireEnded;
    // Every arm and invalidate starts a new generation; a fire runs only while the
    // generation it was planned in is still current.
    unsigned long long generation = 0;
    bool armed = false;
    Clock::TimePoint due{};
    bool closing = false;
    std::vector<std::thread::id> firing; // threads inside onFire right now

    // Call with the mutex held. The caller's own entry does not count, since a thread inside
    // onFire would otherwise wait for itself: with firing = {A} this is false on A and true on B.
    bool firingElsewhere() const
    {
        const auto self = std::this_thread::get_id();
        return std::any_of(firing.begin(), firing.end(),
                           [self](std::thread::id id) { return id != self; });
    }
};

OneShotTimer::OneShotTimer(Callback onFire, Clock& clock, Executor executor)
    : state_(std::make_shared<State>(clock, std::move(onFire), std::move(executor)))
{
    worker_ = StartWorkerThread([state = state_] { Work(state); });
}

OneShotTimer::~OneShotTimer()
{
    {
        std::unique_lock lock(state_->mutex);
        state_->closing = true;
        state_->armed = false;
        ++state_->generation;
        state_->fireEnded.wait(lock, [this] { return !state_->firingElsewhere(); });
    }
    state_->sleeper.wake();
    // Destroyed from inside onFire on the worker, the timer cannot join its own thread. The
    // detached worker keeps its own hold on the state and ends when it sees closing.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void OneShotTimer::arm(Clock::Duration delay)
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closing)
            return;
        // Drops a fire already planned but not begun: planned in generation 4, it finds 5 here and
        // returns.
        ++state_->generation;
        state_->armed = true;
        state_->due = Clock::later(state_->sleeper.clock().now(), delay);
    }
    state_->sleeper.wake();
}

void OneShotTimer::invalidate()
{
    {
        std::unique_lock lock(state_->mutex);
        ++state_->generation;
        state_->armed = false;
        state_->fireEnded.wait(lock, [this] { return !state_->firingElsewhere(); });
    }
    state_->sleeper.wake();
}

bool OneShotTimer::armed() const
{
    std::lock_guard lock(state_->mutex);
    return state_->armed;
}

void OneShotTimer::Work(const std::shared_ptr<State>& state)
{
    Clock& clock = state->sleeper.clock();
    std::unique_lock lock(state->mutex);
    while (!state->closing) {
        if (!state->armed) {
            lock.unlock();
            state->sleeper.sleepUntil(Clock::TimePoint::max());
            lock.lock();
            continue;
        }
        if (clock.now() < state->due) {
            // Copied because arm may change due while the lock is released for the sleep; each
            // wake-up leads back to a fresh look at all conditions.
            const Clock::TimePoint due = state->due;
            lock.unlock();
            state->sleeper.sleepUntil(due);
            lock.lock();
            continue;
        }
        // Cleared before the fire, not after it, so that an arm made from inside onFire is not
        // wiped out.
        state->armed = false;
        const unsigned long long generation = state->generation;
        lock.unlock();
        if (state->executor)
            state->executor([state, generation] { Fire(state, generation); });
        else
            Fire(state, generation);
        lock.lock();
    }
    lock.unlock();
    state->sleeper.retire();
}

void OneShotTimer::Fire(const std::shared_ptr<State>& state, unsigned long long generation)
{
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(state->mutex);
        // Check and entry in firing share one lock: invalidate either changes the generation
        // first, or finds this thread listed and waits.
        if (state->generation != generation || state->closing)
            return; // re-armed or invalidated since it came due
        state->firing.push_back(self);
    }
    // Ends the fire on every way out, so a throwing onFire cannot leave invalidate()
    // waiting forever.
    struct FireEnd {
        const std::shared_ptr<State>& state;
        std::thread::id self;
        ~FireEnd()
        {
            std::lock_guard lock(state->mutex);
            state->firing.erase(std::find(state->firing.begin(), state->firing.end(), self));
            state->fireEnded.notify_all();
        }
    } end{state, self};
    // Runs without the lock, so onFire may arm, invalidate or destroy the timer.
    if (state->onFire)
        state->onFire();
}

} // namespace platform
