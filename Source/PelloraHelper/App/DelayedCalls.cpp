/*
 * Keeps one-shot timers by id until they fire or are cancelled. A timer's fire is posted to the
 * run loop, and there the call leaves calls_ before its work runs, so the work may itself call
 * after() or cancel(). Cancelling an id that has already fired does nothing.
 */
#include "PelloraHelper/App/DelayedCalls.h"

struct DelayedCalls::Call {
    std::function<void()> work;
    std::unique_ptr<platform::OneShotTimer> timer;
};

DelayedCalls::DelayedCalls(platform::RunLoop& loop, platform::Clock& clock) : loop_(loop), clock_(clock) {}

DelayedCalls::~DelayedCalls()
{
    // Expires first, so a fire already posted to the loop returns before it touches calls_.
    lifetime_.reset();
    for (auto& [id, call] : calls_) {
        call->timer->invalidate();
    }
}

DelayedCalls::Id DelayedCalls::after(std::chrono::milliseconds delay, std::function<void()> work)
{
    const Id id = next_++;
    auto call = std::make_unique<Call>();
    call->work = std::move(work);
    std::weak_ptr<int> alive = lifetime_;
    call->timer = std::make_unique<platform::OneShotTimer>(
        [this, id, alive] {
            if (alive.expired()) {
                return;
            }
            const auto found = calls_.find(id);
            if (found == calls_.end()) {
                return;
            }
            std::function<void()> work = std::move(found->second->work);
            // The timer is released once its fire has returned.
            std::shared_ptr<platform::OneShotTimer> done(std::move(found->second->timer));
            calls_.erase(found);
            // The empty lambda holds a reference, so the timer is not destroyed inside its own
            // callback when `done` goes.
            loop_.post([done] {});
            work();
        },
        clock_, [this, alive](std::function<void()> fire) {
            if (!alive.expired()) {
                loop_.post(std::move(fire));
            }
        });
    call->timer->arm(delay);
    calls_[id] = std::move(call);
    return id;
}

void DelayedCalls::cancel(Id id)
{
    const auto found = calls_.find(id);
    if (found == calls_.end()) {
        return;
    }
    found->second->timer->invalidate();
    calls_.erase(found);
}
