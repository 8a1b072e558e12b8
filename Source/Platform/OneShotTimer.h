// A one-shot timer that any thread can arm, re-arm or invalidate; held print jobs wait
// on it.
#pragma once

#include "Platform/Clock.h"

#include <functional>
#include <memory>
#include <thread>

namespace platform {

class OneShotTimer {
public:
    using Callback = std::function<void()>;
    // Runs a fire somewhere else, for example [&loop](auto fn) { loop.post(fn); }.
    using Executor = std::function<void(std::function<void()>)>;

    // Disarmed until arm(). The timer waits on a worker thread of its own (routed
    // signals blocked); onFire runs there, or wherever `executor` runs it. `clock` must
    // outlive the timer; an executor's target must outlive the fires handed to it.
    explicit OneShotTimer(Callback onFire, Clock& clock = Clock::steady(),
                          Executor executor = {});

    // Invalidates (waiting like invalidate()) and ends the worker. Allowed from inside
    // onFire.
    ~OneShotTimer();

    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Fires once, `delay` from now; replaces any earlier arming that has not fired yet.
    // Any thread, also from onFire.
    void arm(Clock::Duration delay);

    // Disarms. Once it returns, onFire neither runs nor will run for any earlier arming:
    // a fire under way on another thread is waited for, and a fire handed to the
    // executor but not yet begun is dropped. From inside onFire it does not wait.
    // Never call it while holding a lock that onFire takes, and never from the thread
    // the executor runs fires on while blocking that thread elsewhere: it would wait
    // for a fire that waits for it. Any thread.
    void invalidate();

    // Armed and not yet fired.
    bool armed() const;

private:
    struct State;
    static void Work(const std::shared_ptr<State>& state);
    static void Fire(const std::shared_ptr<State>& state, unsigned long long generation);

    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace platform
