// The least rate at which a peer must keep sending: a transfer with no end of its own
// (a peer may announce a large file and then send a byte now and then) ends once the
// peer falls below it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

namespace trans {

struct MinimumRate {
    uint64_t bytesPerSecond = 64 * 1024;
    // The rate is averaged over this much of the latest time (all of it while shorter).
    std::chrono::steady_clock::duration window = std::chrono::seconds(30);
    // From the start: a peer behind the rate within this time may still catch up.
    std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
    // Asked once, when the peer first falls behind within its grace: whether it may go
    // on behind until the grace ends (none or false: the transfer ends then).
    std::function<bool()> mayFallBehind;
};

// The bytes a transfer received over time, judged against its minimum rate.
class RateWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Judged at most this long after a check: a waiting read looks again then.
    static constexpr std::chrono::seconds kCheckInterval{1};

    RateWatch(MinimumRate rate, Clock::time_point start);

    void received(uint64_t bytes, Clock::time_point now);
    // Whether the transfer may go on at `now`: it keeps the rate, is behind within its
    // grace by leave of mayFallBehind, or has not been going a second yet.
    bool keeps(Clock::time_point now);

private:
    struct Sample {
        Clock::time_point at;
        uint64_t before = 0; // bytes received before `at`
    };

    // Whether the bytes of the latest window (since the start while it is shorter)
    // fall short of the rate over that time less a second of slack for the path.
    bool behind(Clock::time_point now);

    const MinimumRate rate_;
    const Clock::time_point start_;
    uint64_t total_ = 0;
    // One a second at most, the oldest at or before the window's start.
    std::deque<Sample> samples_;
    bool allowedBehind_ = false;
    bool asked_ = false;
};

} // namespace trans
