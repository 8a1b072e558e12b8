// Work run on the application's run loop after a delay measured on a clock (the steady
// clock in the program, a virtual one in tests).
#pragma once

#include "Platform/Clock.h"
#include "Platform/OneShotTimer.h"
#include "Platform/RunLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class DelayedCalls {
public:
    using Id = std::uint64_t;
    DelayedCalls(platform::RunLoop& loop, platform::Clock& clock);
    ~DelayedCalls();
    DelayedCalls(const DelayedCalls&) = delete;
    DelayedCalls& operator=(const DelayedCalls&) = delete;

    // Runs `work` on the loop `delay` from now; the id cancels it.
    Id after(std::chrono::milliseconds delay, std::function<void()> work);
    void cancel(Id id);
    platform::Clock& clock() const { return clock_; }

private:
    struct Call;
    platform::RunLoop& loop_;
    platform::Clock& clock_;
    std::map<Id, std::unique_ptr<Call>> calls_;
    Id next_ = 1;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};
