// The least rate a peer must keep: what it sent over the latest window against the
// rate, the grace at the start, and the one question whether a peer may fall behind.
#include "common/trans/CTQPCommClass/ReceiveRate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using trans::MinimumRate;
using trans::RateWatch;

struct Step {
    double at;                  // seconds from the start
    uint64_t bytes;             // received then
    std::optional<bool> keeps;  // judged then, when given
};

struct Case {
    const char* what;
    bool mayFallBehind;
    std::vector<Step> steps;
    int asked;  // how often the question came
};

TEST(RateWatch, JudgesTheLatestWindowAfterTheGrace)
{
    // 1000 bytes a second over 10 s, a grace of 5 s.
    const Case cases[] = {
        {"nothing in the first second", false, {{0.5, 0, true}}, 0},
        {"behind and no leave", false, {{2, 0, false}}, 1},
        {"behind with leave until the grace ends", true, {{2, 0, true}, {4.9, 0, true}, {5, 0, false}}, 1},
        {"a caught-up peer needs no leave", false, {{1.5, 5000, true}, {4, 0, true}, {20, 0, false}}, 0},
        {"steady at the rate", false,
         {{0.5, 500, true}, {1, 500, true}, {5, 4000, true}, {10, 5000, true}, {15, 5000, true}, {30, 15000, true}},
         0},
        {"half the rate after the grace", false,
         {{0.5, 5000, true}, {5, 0, true}, {12, 3500, false}}, 0},
        {"a burst at the start ages out of the window", false,
         {{0, 20000, std::nullopt}, {10.5, 0, true}, {11.5, 0, false}}, 0},
        {"asked once however often behind", true, {{2, 0, true}, {3, 0, true}, {4, 0, true}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        MinimumRate rate;
        rate.bytesPerSecond = 1000;
        rate.window = std::chrono::seconds(10);
        rate.grace = std::chrono::seconds(5);
        rate.mayFallBehind = [&] {
            ++asked;
            return c.mayFallBehind;
        };
        const RateWatch::Clock::time_point start{std::chrono::hours(100)};
        RateWatch watch(rate, start);
        for (const Step& step : c.steps) {
            const auto now = start + std::chrono::duration_cast<RateWatch::Clock::duration>(
                                         std::chrono::duration<double>(step.at));
            if (step.bytes > 0)
                watch.received(step.bytes, now);
            if (step.keeps) {
                EXPECT_EQ(watch.keeps(now), *step.keeps) << "at " << step.at;
            }
        }
        EXPECT_EQ(asked, c.asked);
    }
}

} // namespace
