#pragma once

// A device clock's estimate from its heartbeats: each one pairs the host's steady time
// at which it was read with the device's time of day it carries. No threads, no USB,
// no clock reading of its own: the caller hands in every time.

#include <zarel/device_clock.hpp>

#include "decode/lower_envelope.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Zarel::detail {

struct ClockEstimatorOptions {
    // The heartbeats the fit looks at: the latest ones (8.5 minutes at one a second), so
    // that a drift that wanders with temperature is followed.
    std::size_t window = 512;
    // A heartbeat this far off the fit is no ordinary delay: either the device's clock
    // was set or the host stalled.
    std::chrono::milliseconds stepThreshold{100};
    // A step is taken as real only when that many heartbeats in a row, spread over at
    // least stepPersistence of host time, agree on it. A host stall gives a backlog of
    // late heartbeats that is read within moments, so it never lasts that long; a host
    // that reads more slowly than the heartbeats come moves each one further off the
    // fit, where a set clock moves them all by the same.
    int stepConfirmations = 3;
    std::chrono::milliseconds stepPersistence{250};
    // Quartz clocks keep well within this; a steeper fit is noise of a short window.
    double maxDriftPpm = 1000;
    // What the uncertainty allows for the drift before there are heartbeats to fit it.
    double priorDriftPpm = 200;
    // What the uncertainty allows for the delay of the first few heartbeats.
    std::chrono::milliseconds priorDelay{50};
};

class ClockEstimator {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using UtcTime = std::chrono::system_clock::time_point;

    explicit ClockEstimator(ClockEstimatorOptions options = {});

    // One heartbeat: `count` is the device's time of day as sent (negative counts are
    // taken modulo the day), `receipt` when the host read it; receipts must not go
    // back in time (a sample that does is ignored). When it confirms that the device's
    // clock was set, the estimate restarts from the heartbeats since, and the jump of
    // the device clock is returned.
    std::optional<std::chrono::nanoseconds> Add(SteadyTime receipt, DeviceTicks count);

    // The estimate at host time `at`, whose UTC time is `utcAt`; nullopt before the
    // first heartbeat.
    std::optional<DeviceClockEstimate> EstimateAt(SteadyTime at, UtcTime utcAt) const;

    // Heartbeats in the current estimate.
    int Heartbeats() const { return static_cast<int>(window_.size()); }

    void Reset();

private:
    void Refit();
    void Accept(EnvelopePoint sample);
    std::optional<std::chrono::nanoseconds> Suspect(EnvelopePoint sample, double residual);
    bool SuspectsLevel() const;

    ClockEstimatorOptions options_;

    // Time line: x is host seconds since the first heartbeat, d device seconds since
    // it (counted on across midnight), y = x - d, which a delay raises and nothing
    // lowers.
    bool started_ = false;
    SteadyTime origin_{};
    std::int64_t originTicks_ = 0;  // the first heartbeat's time of day, [0, day)
    SteadyTime lastReceipt_{};
    std::int64_t lastCount_ = 0;
    std::int64_t lastTicks_ = 0;  // device ticks since the first heartbeat's midnight

    std::deque<EnvelopePoint> window_;
    std::deque<EnvelopePoint> suspects_;  // off the fit, beyond the step threshold, latest last
    double suspectResidual_ = 0;          // the latest suspect's distance from the fit

    // The fit of window_, renewed with every accepted heartbeat.
    EnvelopeLine line_;
    bool driftFitted_ = false;
    double meanX_ = 0;  // where the heartbeats that pin the fit lie (see Refit)
    double span_ = 0;
    double delaySpread_ = 0;  // seconds: how far above the fit the earliest arrivals lie
};

}  // namespace Zarel::detail
