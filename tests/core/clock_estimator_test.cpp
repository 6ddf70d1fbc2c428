/*
 * Checks the clock estimator against simulated heartbeats whose true device time is known. Each
 * parameterized case feeds a ClockScenarioRun's receipts and counts to one estimator in order,
 * compares the estimates with the truth, and finally checks the reported jumps, the last error and
 * the drift. The separate tests at the end use hand-made counts to fix the empty state, the
 * offsets and counts below zero.
 */
#include "decode/clock_estimator.hpp"

#include "support/clock_scenario.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Zarel::detail {
namespace {

using namespace std::chrono_literals;
using Zarel::Testing::ClockScenario;
using Zarel::Testing::ClockScenarioRun;
using Zarel::Testing::TimeOfDayDifference;

// One row of the table below. An empty steps list is a check too: any jump the estimator reports
// then fails the case.
struct EstimatorCase {
    const char* name;
    ClockScenario scenario;
    int heartbeats;
    std::vector<double> steps;  // the jumps the estimate must report, seconds
    double finalError;          // the error after the last heartbeat stays below, seconds
    double driftTolerance;      // ppm, after the last heartbeat
};

// Found by GoogleTest through argument-dependent lookup, so a failing case prints its name instead
// of its raw bytes.
void PrintTo(const EstimatorCase& c, std::ostream* out) { *out << c.name; }

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

class ClockEstimatorTest : public ::testing::TestWithParam<EstimatorCase> {};

// After every heartbeat, at its receipt and a quarter interval later, the device's true
// time lies within the reported uncertainty of the estimate.
TEST_P(ClockEstimatorTest, TrueDeviceTimeWithinTheReportedUncertaintyEveryTime) {
    const auto& c = GetParam();
    ClockScenarioRun run(c.scenario);
    ClockEstimator estimator;
    std::vector<double> steps;
    // Any fixed value will do: this test reads no UTC offset, only the time of day, uncertainty,
    // count and drift.
    const auto utc = std::chrono::system_clock::time_point{};
    const auto quarter = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(c.scenario.intervalSeconds / 4));
    double lastError = 0;
    for (int i = 0; i < c.heartbeats; ++i) {
        const auto heartbeat = run.Next();
        // Add returns a value only when it takes the heartbeat as a jump of the device's clock.
        if (auto step = estimator.Add(heartbeat.receipt, heartbeat.count)) steps.push_back(Seconds(*step));
        for (const auto at : {heartbeat.receipt, heartbeat.receipt + quarter}) {
            // Until heartbeat stepAt has been added, the estimator cannot know of the jump, so
            // times close to or past its sending are not judged. With a 10 ms interval the margin
            // is 2.5 ms.
            if (at >= run.SendTimeOf(c.scenario.stepAt) - quarter && i < c.scenario.stepAt) continue;
            const auto estimate = estimator.EstimateAt(at, utc);
            ASSERT_TRUE(estimate);
            const double error = TimeOfDayDifference(Seconds(estimate->DeviceTimeOfDay), run.TrueTimeOfDay(at));
            ASSERT_LE(std::abs(error), Seconds(estimate->Uncertainty))
                << "heartbeat " << i << ", " << estimate->Heartbeats << " in the estimate, drift "
                << estimate->DriftPpm << " ppm";
            // Ends up holding the error at the last time judged, normally a quarter interval after
            // the last receipt.
            lastError = error;
        }
    }
    // Must stop the test on a mismatch, because the loop below indexes c.steps by the position in
    // steps.
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], c.steps[i], 0.05);
    EXPECT_LT(std::abs(lastError), c.finalError);
    const auto last = estimator.EstimateAt(run.SendTimeOf(c.heartbeats), utc);
    EXPECT_NEAR(last->DriftPpm, c.scenario.driftPpm, c.driftTolerance);
}

// The basis of every case; the helpers below take a scenario by value and return the changed copy,
// so they can be nested in any order.
ClockScenario Make(double driftPpm, double jitterMs, double outlierRate = 0) {
    ClockScenario s;
    s.driftPpm = driftPpm;
    s.jitterMs = jitterMs;
    s.outlierRate = outlierRate;
    return s;
}

ClockScenario StartingAt(ClockScenario s, double timeOfDay) {
    s.startSeconds = timeOfDay;
    return s;
}

// A positive number of seconds sets the device's clock forward, a negative one back, from
// heartbeat index at.
ClockScenario WithStep(ClockScenario s, int at, double seconds) {
    s.stepAt = at;
    s.stepSeconds = seconds;
    return s;
}

// A delay on the host's side only: the cases that use it expect no step, though receipts come late
// by far more than the jitter.
ClockScenario WithStall(ClockScenario s, int at, double seconds) {
    s.stallAt = at;
    s.stallSeconds = seconds;
    return s;
}

ClockScenario WithSlowReads(ClockScenario s, int at, int beats, double readSeconds) {
    s.slowAt = at;
    s.slowBeats = beats;
    s.slowReadSeconds = readSeconds;
    return s;
}

// Also shortens the quarter interval at which the test looks ahead: 0.01 s gives 2.5 ms.
ClockScenario Every(ClockScenario s, double interval) {
    s.intervalSeconds = interval;
    return s;
}

// Tolerances follow how much the data can tell. 3000 heartbeats of 10 ms span 30 s, in which 100
// ppm amounts to 3 ms, no more than the jitter, so drift may be 40 ppm off there. The step of -200
// s across midnight must be reported as such, not as 86200 s forward. Names must be unique and
// alphanumeric, since they become the test names.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ClockEstimatorTest,
    ::testing::Values(
        EstimatorCase{"ExactClock", Make(0, 0), 100, {}, 0.0002, 0.1},
        EstimatorCase{"Fast100ppmJitter1ms", Make(100, 1), 300, {}, 0.0005, 3},
        EstimatorCase{"Slow100ppmJitter5msOutliers", Make(-100, 5, 0.02), 600, {}, 0.001, 5},
        EstimatorCase{"Fast100ppmJitter5msManyOutliers", Make(100, 5, 0.1), 600, {}, 0.001, 5},
        EstimatorCase{"NoDriftJitter3ms", Make(0, 3, 0.01), 60, {}, 0.001, 100},
        EstimatorCase{"ThroughMidnight", StartingAt(Make(100, 3, 0.01), 86400 - 180), 600, {}, 0.001, 5},
        EstimatorCase{"SlowDeviceThroughMidnight", StartingAt(Make(-100, 3), 86400 - 10), 60, {}, 0.002, 100},
        EstimatorCase{"ClockSetForward", WithStep(Make(100, 3, 0.01), 200, 2.0), 400, {2.0}, 0.001, 10},
        EstimatorCase{"ClockSetBack", WithStep(Make(-100, 3, 0.01), 200, -0.75), 400, {-0.75}, 0.001, 10},
        EstimatorCase{"ClockSetBackAcrossMidnight", WithStep(StartingAt(Make(0, 2), 30), 100, -200), 300, {-200}, 0.001, 10},
        EstimatorCase{"HostStallIsNoStep", WithStall(Make(100, 3), 100, 3.5), 300, {}, 0.001, 10},
        EstimatorCase{"FastHeartbeat", Every(Make(100, 3, 0.01), 0.01), 3000, {}, 0.001, 40},
        EstimatorCase{"FastHeartbeatHostStall", WithStall(Every(Make(-100, 3), 0.01), 500, 0.3), 3000, {}, 0.001, 40},
        // Handlers that take longer than the heartbeat interval: the backlog grows to
        // 1.2 s, then is read.
        EstimatorCase{"FastHeartbeatSlowReaderIsNoStep", WithSlowReads(Every(Make(100, 2), 0.01), 500, 600, 0.012),
                      3000, {}, 0.001, 40},
        EstimatorCase{"SlowReaderIsNoStep", WithSlowReads(Make(-100, 3), 100, 40, 1.5), 400, {}, 0.001, 10},
        EstimatorCase{"FastHeartbeatClockSet", WithStep(Every(Make(100, 2), 0.01), 500, 1.5), 3000, {1.5}, 0.001,
                      20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClockEstimator, NothingBeforeTheFirstHeartbeat) {
    ClockEstimator estimator;
    EXPECT_FALSE(estimator.EstimateAt(ClockScenarioRun::kOrigin, {}));
}

// The offsets relate one instant's figures: device time of day = host steady time +
// offset (modulo the day); = UTC time of day + offset from UTC.
TEST(ClockEstimator, OffsetsAgreeWithTheDeviceTime) {
    // Ticks are 100 µs: 36,000,000 of them make 3600 s. The second count is 10,000 higher after
    // exactly one host second, so there is no drift and the results can be compared exactly.
    ClockEstimator estimator;
    const auto host = ClockScenarioRun::kOrigin;
    estimator.Add(host, DeviceTicks(36'000'000));  // 01:00:00.0
    estimator.Add(host + 1s, DeviceTicks(36'010'000));
    // UTC stands at 23:30 while the device says 01:00:01, so the expected offset goes the short
    // way over midnight: 1 h 30 min 1 s, not minus 22 h 29 min 59 s. The 20000 whole days must not
    // show in it.
    const auto utc = std::chrono::system_clock::time_point(std::chrono::days(20000) + 23h + 30min);
    const auto estimate = estimator.EstimateAt(host + 1s, utc);
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->DeviceTimeOfDay, 1h + 1s);
    EXPECT_EQ(estimate->OffsetFromUtc, 1h + 30min + 1s);
    const auto day = std::chrono::nanoseconds(24h).count();
    const auto sum = (host + 1s).time_since_epoch() + estimate->OffsetFromSteady;
    // The remainder of a negative sum is negative in C++; adding a day and reducing again brings
    // it into [0, day).
    EXPECT_EQ((std::chrono::duration_cast<std::chrono::nanoseconds>(sum).count() % day + day) % day,
              estimate->DeviceTimeOfDay.count());
    EXPECT_EQ(estimate->Heartbeats, 2);
}

// A negative count is a time of day before midnight: it counts on from there.
TEST(ClockEstimator, NegativeCountIsBeforeMidnight) {
    ClockEstimator estimator;
    const auto host = ClockScenarioRun::kOrigin;
    estimator.Add(host, DeviceTicks(-10'000));  // one second before midnight
    // From -10,000 to 10,000 is 20,000 ticks, or 2 s, just as on the host, so crossing zero is no
    // jump.
    estimator.Add(host + 2s, DeviceTicks(10'000));
    const auto estimate = estimator.EstimateAt(host + 2s, {});
    EXPECT_EQ(estimate->DeviceTimeOfDay, 1s);
    // Both heartbeats still count, which shows that the estimate did not restart at midnight.
    EXPECT_EQ(estimate->Heartbeats, 2);
}

}  // namespace
}  // namespace Zarel::detail
