// A serial work queue: one worker thread runs its tasks one at a time, in the order they
// were queued.
#pragma once

#include "Platform/Clock.h"

#include <functional>
#include <memory>
#include <thread>

namespace platform {

class SerialQueue {
public:
    using Task = std::function<void()>;

    // Starts the worker thread (with the routed signals blocked). Delayed tasks are timed
    // on `clock`, which must outlive the queue.
    explicit SerialQueue(Clock& clock = Clock::steady());

    // Runs every task already queued (and those they queue), drops delayed tasks that are
    // not yet due, then joins the worker. Destroyed by one of its own tasks, it lets the
    // worker finish the queue on its own instead.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues task behind the work already queued. Any thread. Tasks must not throw.
    void async(Task task);

    // Queues task once `delay` has passed on the clock. Any thread.
    void asyncAfter(Clock::Duration delay, Task task);

    // Runs task on the queue after the work queued before it and waits for it; an
    // exception it throws is rethrown here. Called from the queue's own thread it runs
    // task at once (waiting would deadlock). Returns false, without running task, when
    // the queue is being destroyed. Any thread.
    bool sync(const Task& task);

    // Whether the caller is the queue's worker thread.
    bool isCurrent() const;

private:
    struct State;
    static void Work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace platform
