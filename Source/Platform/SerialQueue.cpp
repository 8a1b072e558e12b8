/*
 * Runs tasks one at a time on a worker thread that shares mutex-guarded state with the queue
 * object. Callers append to the ready list or file a task under its due time, then wake the
 * worker. The worker moves due tasks to the ready list, runs the front one with the mutex
 * released, and sleeps when nothing is ready. Destruction sets a stop flag, which the worker obeys
 * only once the ready list is empty.
 */
#include "Platform/SerialQueue.h"

#include "Platform/Threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

namespace platform {

// Shared with the worker, so a queue destroyed by its own task stays valid until the
// worker is done with it.
struct SerialQueue::State {
    explicit State(Clock& c) : sleeper(c) {}

    Sleeper sleeper;
    std::mutex mutex;
    std::deque<Task> ready;
    std::multimap<Clock::TimePoint, Task> delayed; // equal times keep their order
    bool stopping = false;
    std::thread::id workerId;
};

SerialQueue::SerialQueue(Clock& clock) : state_(std::make_shared<State>(clock))
{
    // Held until workerId is set: Work takes this mutex first, so no task can call isCurrent()
    // before the id is there.
    std::lock_guard lock(state_->mutex);
    worker_ = StartWorkerThread([state = state_] { Work(state); });
    state_->workerId = worker_.get_id();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->sleeper.wake();
    if (isCurrent())
        worker_.detach();
    else
        worker_.join();
}

void SerialQueue::Work(const std::shared_ptr<State>& state)
{
    Clock& clock = state->sleeper.clock();
    std::unique_lock lock(state->mutex);
    for (;;) {
        const Clock::TimePoint now = clock.now();
        // With tasks due at 5, 7 and 9 and now at 7, the first two move behind the work already
        // ready and 9 becomes the next wake-up time.
        while (!state->delayed.empty() && state->delayed.begin()->first <= now) {
            state->ready.push_back(std::move(state->delayed.begin()->second));
            state->delayed.erase(state->delayed.begin());
        }
        if (!state->ready.empty()) {
            Task task = std::move(state->ready.front());
            state->ready.pop_front();
            lock.unlock();
            task();
            task = nullptr; // release what the task holds before taking the lock again
            lock.lock();
            // Back to the clock after each task, so delayed work that fell due meanwhile is queued
            // before the stop check.
            continue;
        }
        if (state->stopping)
            break;
        const Clock::TimePoint next =
            state->delayed.empty() ? Clock::TimePoint::max() : state->delayed.begin()->first;
        lock.unlock();
        state->sleeper.sleepUntil(next);
        lock.lock();
    }
    state->delayed.clear();
    lock.unlock();
    state->sleeper.retire();
}

void SerialQueue::async(Task task)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->ready.push_back(std::move(task));
    }
    state_->sleeper.wake();
}

void SerialQueue::asyncAfter(Clock::Duration delay, Task task)
{
    {
        std::lock_guard lock(state_->mutex);
        const Clock::TimePoint due = Clock::later(state_->sleeper.clock().now(), delay);
        state_->delayed.emplace(due, std::move(task));
    }
    state_->sleeper.wake();
}

bool SerialQueue::sync(const Task& task)
{
    if (isCurrent()) {
        task();
        return true;
    }
    struct Call {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    // Shared with the queued task, because the worker may still be inside notify_all or releasing
    // the mutex when the caller returns.
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping)
            return false;
        // Capturing task by reference holds because the caller waits below. The wait ends:
        // stopping was false under this lock, and the worker leaves only with the ready list
        // empty.
        state_->ready.push_back([call, &task] {
            std::exception_ptr error;
            try {
                task();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard callLock(call->mutex);
            call->error = error;
            call->done = true;
            call->cv.notify_all();
        });
    }
    state_->sleeper.wake();
    std::unique_lock lock(call->mutex);
    call->cv.wait(lock, [&] { return call->done; });
    if (call->error)
        std::rethrow_exception(call->error);
    return true;
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == state_->workerId;
}

} // namespace platform
