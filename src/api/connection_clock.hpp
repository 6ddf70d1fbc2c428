#pragma once

// A connection's clock estimate, kept only while a host asks for it: the reading
// thread feeds it heartbeats, any thread may query it.

#include <zarel/device_clock.hpp>

#include "decode/clock_estimator.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace Zarel::detail {

class ConnectionClock {
public:
    // Counted: the estimate is kept from the first Start() until as many Stop()s.
    void Start();
    void Stop();

    // One heartbeat, on the reading thread. Costs one atomic load while nobody asks.
    void Feed(std::chrono::steady_clock::time_point readTime, DeviceTicks count, int deviceId);

    std::optional<DeviceClockEstimate> EstimateAt(std::chrono::steady_clock::time_point at) const;

private:
    std::atomic<int> users_{0};
    mutable std::mutex mutex_;  // over users_'s changes and estimator_
    std::optional<ClockEstimator> estimator_;
};

}  // namespace Zarel::detail
