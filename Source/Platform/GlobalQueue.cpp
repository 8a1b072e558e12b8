#include "Platform/GlobalQueue.h"

#include "Platform/Threads.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace platform {

// Shared with every task thread, so the counters stay valid after the queue is gone.
struct GlobalQueue::State {
    explicit State(Clock& c) : clock(c) {}

    Clock& clock;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t pending = 0;
    std::set<Sleeper*> sleeping; // delayed tasks' sleepers, woken when the queue closes
    std::size_t onClock = 0;     // delayed tasks that may still touch the clock
    bool closing = false;
};

GlobalQueue::GlobalQueue(Clock& clock) : state_(std::make_shared<State>(clock)) {}

GlobalQueue::~GlobalQueue()
{
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    for (Sleeper* sleeper : state_->sleeping)
        sleeper->wake();
    // The clock may go away with the queue's owner: wait until no delayed task uses it.
    state_->changed.wait(lock, [this] { return state_->onClock == 0; });
}

GlobalQueue& GlobalQueue::shared()
{
    static GlobalQueue queue;
    return queue;
}

bool GlobalQueue::async(Task task)
{
    return start(Clock::Duration::zero(), false, std::move(task));
}

bool GlobalQueue::asyncAfter(Clock::Duration delay, Task task)
{
    return start(delay, true, std::move(task));
}

// Sleeps until `due`; false when the queue closed first. Lets go of the clock for good.
bool GlobalQueue::WaitUntilDue(State& state, std::shared_ptr<Sleeper>& sleeper,
                               Clock::TimePoint due)
{
    bool run = false;
    {
        std::unique_lock lock(state.mutex);
        while (!state.closing && state.clock.now() < due) {
            lock.unlock();
            sleeper->sleepUntil(due);
            lock.lock();
        }
        run = !state.closing;
    }
    LeaveClock(state, sleeper);
    return run;
}

void GlobalQueue::LeaveClock(State& state, std::shared_ptr<Sleeper>& sleeper)
{
    {
        std::lock_guard lock(state.mutex);
        state.sleeping.erase(sleeper.get());
    }
    sleeper.reset(); // detaches from the clock
    std::lock_guard lock(state.mutex);
    --state.onClock;
    state.changed.notify_all();
}

bool GlobalQueue::start(Clock::Duration delay, bool delayed, Task task)
{
    std::shared_ptr<State> state = state_;
    Clock::TimePoint due{};
    std::shared_ptr<Sleeper> sleeper;
    {
        std::lock_guard lock(state->mutex);
        if (state->closing)
            return false;
        if (delayed) {
            due = Clock::later(state->clock.now(), delay);
            // Attached to the clock before the thread runs, so a VirtualClock waits for
            // it to fall asleep before it moves the time.
            sleeper = std::make_shared<Sleeper>(state->clock);
            state->sleeping.insert(sleeper.get());
            ++state->onClock;
        }
        ++state->pending;
    }
    auto finish = [state] {
        std::lock_guard lock(state->mutex);
        --state->pending;
        state->changed.notify_all();
    };
    Sleeper* const sleeping = sleeper.get();
    try {
        std::thread thread = StartWorkerThread([state, sleeper = std::move(sleeper), due,
                                                task = std::move(task), finish]() mutable {
            if (sleeper && !WaitUntilDue(*state, sleeper, due)) {
                task = nullptr;
                finish();
                return;
            }
            task();
            task = nullptr; // what the task holds goes before it counts as finished
            finish();
        });
        thread.detach();
    } catch (const std::system_error&) {
        // The sleeper went with the thread's function.
        if (sleeping) {
            std::lock_guard lock(state->mutex);
            state->sleeping.erase(sleeping);
            --state->onClock;
            state->changed.notify_all();
        }
        finish();
        return false;
    }
    return true;
}

std::size_t GlobalQueue::pending() const
{
    std::lock_guard lock(state_->mutex);
    return state_->pending;
}

void GlobalQueue::waitIdle() const
{
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->pending == 0; });
}

bool GlobalQueue::waitIdle(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->pending == 0; });
}

} // namespace platform
