#pragma once

// Synthetic heartbeat sequences with a known device clock, for the clock estimate's
// tests and benchmark: offset, drift, delivery delay with outliers, a clock set at
// one heartbeat, a host that stops reading for a while, a host that reads more slowly
// than the heartbeats come for a while.

#include <zarel/device_clock.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

namespace Zarel::Testing {

struct ClockScenario {
    double driftPpm = 0;
    double startSeconds = 12 * 3600.0;  // the device's time of day at the first heartbeat
    double intervalSeconds = 1;
    double jitterMs = 0;     // delivery delay, uniform from 0 to this
    double outlierRate = 0;  // share of heartbeats delayed by outlierMs more
    double outlierMs = 20;
    int stepAt = -1;  // the device's clock is set by stepSeconds just before this heartbeat
    double stepSeconds = 0;
    int stallAt = -1;  // from this heartbeat on, the host reads nothing for stallSeconds
    double stallSeconds = 0;
    int slowAt = -1;  // from this heartbeat on, for slowBeats, a read takes slowReadSeconds
    int slowBeats = 0;
    double slowReadSeconds = 0;
    std::uint64_t seed = 1;
};

// Plays a scenario one heartbeat at a time and knows the device's true time.
class ClockScenarioRun {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    struct Heartbeat {
        SteadyTime receipt;
        DeviceTicks count;
    };

    explicit ClockScenarioRun(const ClockScenario& scenario) : s_(scenario), random_(scenario.seed) {}

    Heartbeat Next() {
        const double sent = SendTime(index_);
        double delay = std::uniform_real_distribution<double>(0, s_.jitterMs)(random_) / 1000;
        if (std::bernoulli_distribution(s_.outlierRate)(random_)) delay += s_.outlierMs / 1000;
        double received = sent + delay;
        if (s_.stallAt >= 0 && index_ >= s_.stallAt) {
            // The backlog is read one heartbeat a millisecond once the host wakes.
            const double wake = SendTime(s_.stallAt) + s_.stallSeconds;
            received = std::max(received, wake + (index_ - s_.stallAt) * 1e-3);
        }
        if (s_.slowAt >= 0 && index_ >= s_.slowAt)
            // Slow reads build a backlog; once they end it is read one heartbeat a millisecond.
            received = std::max(received, lastReceived_ + (index_ < s_.slowAt + s_.slowBeats ? s_.slowReadSeconds : 1e-3));
        received = std::max(received, lastReceived_);  // one pipe: first in, first out
        lastReceived_ = received;
        const double device = DeviceSeconds(sent);
        auto ticks = static_cast<std::int64_t>(std::floor(device * 1e4)) % 864'000'000;
        if (ticks < 0) ticks += 864'000'000;  // set back across midnight: late evening
        ++index_;
        return {HostTime(received), DeviceTicks(static_cast<std::int32_t>(ticks))};
    }

    // The heartbeat Next() gives next.
    int Index() const { return index_; }
    SteadyTime SendTimeOf(int index) const { return HostTime(SendTime(index)); }

    // The device's true time of day at host time `t`, in seconds.
    double TrueTimeOfDay(SteadyTime at) const {
        const double t = std::fmod(DeviceSeconds(std::chrono::duration<double>(at - kOrigin).count()), 86400.0);
        return t < 0 ? t + 86400 : t;
    }

    // The host's epoch of the run: far from the steady clock's own.
    static constexpr SteadyTime kOrigin = SteadyTime(std::chrono::hours(1000));

private:
    double SendTime(int index) const { return index * s_.intervalSeconds; }
    double DeviceSeconds(double host) const {
        double device = s_.startSeconds + host * (1 + s_.driftPpm * 1e-6);
        if (s_.stepAt >= 0 && host >= SendTime(s_.stepAt) - s_.intervalSeconds / 2) device += s_.stepSeconds;
        return device;
    }
    static SteadyTime HostTime(double seconds) {
        return kOrigin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
    }

    ClockScenario s_;
    std::mt19937_64 random_;
    int index_ = 0;
    double lastReceived_ = 0;
};

// The difference of two times of day in seconds, across midnight: within [-12 h, 12 h).
inline double TimeOfDayDifference(double a, double b) {
    double d = std::fmod(a - b, 86400.0);
    if (d >= 43200) d -= 86400;
    if (d < -43200) d += 86400;
    return d;
}

}  // namespace Zarel::Testing
