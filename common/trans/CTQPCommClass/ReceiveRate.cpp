#include "common/trans/CTQPCommClass/ReceiveRate.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace trans {

namespace {

constexpr std::chrono::seconds kSlack{1};

} // namespace

RateWatch::RateWatch(MinimumRate rate, Clock::time_point start)
    : rate_(std::move(rate))
    , start_(start)
{
}

void RateWatch::received(uint64_t bytes, Clock::time_point now)
{
    if (samples_.empty() || now - samples_.back().at >= kCheckInterval)
        samples_.push_back({now, total_});
    total_ += bytes;
    // Of the samples at or before the window's start only the latest is needed.
    while (samples_.size() > 1 && samples_[1].at <= now - rate_.window)
        samples_.pop_front();
}

bool RateWatch::behind(Clock::time_point now)
{
    const Clock::duration elapsed = now - start_;
    const Clock::duration span = std::min(elapsed, rate_.window);
    if (span <= kSlack)
        return false;
    // The bytes before the window's start. A sample's bytes came within a second of it:
    // those of the sample the start falls in count as the window's (a peer is never
    // judged too harshly).
    const Clock::time_point from = now - span;
    uint64_t before = 0;
    for (std::size_t i = 0; i < samples_.size() && samples_[i].at <= from; ++i) {
        const bool wholeBefore = from - samples_[i].at >= kCheckInterval;
        before = !wholeBefore ? samples_[i].before : i + 1 < samples_.size() ? samples_[i + 1].before : total_;
    }
    const double seconds = std::chrono::duration<double>(span - kSlack).count();
    return static_cast<double>(total_ - before) < static_cast<double>(rate_.bytesPerSecond) * seconds;
}

bool RateWatch::keeps(Clock::time_point now)
{
    if (!behind(now))
        return true;
    if (now - start_ >= rate_.grace)
        return false;
    if (!asked_) {
        asked_ = true;
        allowedBehind_ = rate_.mayFallBehind && rate_.mayFallBehind();
    }
    return allowedBehind_;
}

} // namespace trans
