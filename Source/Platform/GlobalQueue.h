// A concurrent work queue: every task gets a thread of its own, so a long print never
// holds up a heartbeat or another print. Tasks run detached but counted, so that a
// program can wait for them at shutdown if it wants to.
#pragma once

#include "Platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class GlobalQueue {
public:
    using Task = std::function<void()>;

    // Delayed tasks are timed on `clock`, which must outlive the queue.
    explicit GlobalQueue(Clock& clock = Clock::steady());

    // Delayed tasks not yet due are dropped (and their threads told to end before the
    // clock can go away); running tasks are not waited for and keep running.
    ~GlobalQueue();

    GlobalQueue(const GlobalQueue&) = delete;
    GlobalQueue& operator=(const GlobalQueue&) = delete;

    // The process-wide queue on the steady clock.
    static GlobalQueue& shared();

    // Starts task on a new worker thread (routed signals blocked). Returns false, and
    // drops the task, when no thread can be started. Any thread. Tasks must not throw.
    bool async(Task task);

    // Starts task on a new thread once `delay` has passed on the clock.
    bool asyncAfter(Clock::Duration delay, Task task);

    // Tasks queued and not yet finished (delayed ones included).
    std::size_t pending() const;

    // Waits until no task is pending. The bounded form returns false when tasks are
    // still pending after `limit` of real time.
    void waitIdle() const;
    bool waitIdle(std::chrono::milliseconds limit) const;

private:
    struct State;
    bool start(Clock::Duration delay, bool delayed, Task task);
    static bool WaitUntilDue(State& state, std::shared_ptr<Sleeper>& sleeper,
                             Clock::TimePoint due);
    static void LeaveClock(State& state, std::shared_ptr<Sleeper>& sleeper);

    std::shared_ptr<State> state_;
};

} // namespace platform
