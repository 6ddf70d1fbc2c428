// The device clock's estimate against heartbeats that are late now and then: a delay is
// no setting of the device's clock, however often it comes, as long as ordinary
// heartbeats come between (they clear what the late ones made suspect).

#include "decode/clock_estimator.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace Zarel::detail {
namespace {

using namespace std::chrono_literals;

TEST(ClockPromises, HeartbeatsLateNowAndThenCauseNoClockStep) {
    ClockEstimator estimator;
    const auto origin = std::chrono::steady_clock::time_point(1000h);
    constexpr std::int64_t kTicksPerSecond = 10'000;
    for (int i = 0; i < 240; ++i) {
        // One a second, read 2 ms after it was sent; one in four 150 ms late, more than a
        // set clock's threshold.
        const auto delay = i % 4 == 3 ? 152ms : 2ms;
        const auto step = estimator.Add(origin + i * 1s + delay, DeviceTicks(36'000 * kTicksPerSecond + i * kTicksPerSecond));
        ASSERT_FALSE(step) << "heartbeat " << i << " taken for a clock set by " << step->count() << " ns";
    }
    const auto estimate = estimator.EstimateAt(origin + 240s, std::chrono::system_clock::time_point(10h));
    ASSERT_TRUE(estimate);
    EXPECT_GT(estimate->Heartbeats, 100) << "the estimate restarted on the way";
}

}  // namespace
}  // namespace Zarel::detail
