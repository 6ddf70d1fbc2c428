#pragma once

// A virtual device's clock, and the thread that sends its heartbeats.

#include <zarel/simulated_bus.hpp>

#include "usbio/sim/sim_access.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

namespace Zarel::Sim {

// The time of day a virtual device keeps: from the host's UTC time of day at the start
// plus an offset, running at its own rate against the host's steady clock, set once
// on the way if asked to.
class VirtualClock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    VirtualClock(const VirtualClockOptions& options, SteadyTime start, std::chrono::system_clock::time_point utcStart);

    // The time of day at host time `at`, [0, 24 h).
    std::chrono::nanoseconds TimeOfDayAt(SteadyTime at) const;
    // What its heartbeat carries at `at`: tenths of a millisecond, truncated.
    std::int32_t CountAt(SteadyTime at) const;

    SteadyTime Start() const { return start_; }

private:
    VirtualClockOptions options_;
    SteadyTime start_;
    std::chrono::nanoseconds startTimeOfDay_;
};

// Sends a device's heartbeats on a thread of its own until destroyed or the device is
// unplugged.
class HeartbeatSender {
public:
    HeartbeatSender(LibraryAccess::DeviceState& device, const VirtualClockOptions& options);
    ~HeartbeatSender();  // stops and joins
    HeartbeatSender(const HeartbeatSender&) = delete;
    HeartbeatSender& operator=(const HeartbeatSender&) = delete;

    const VirtualClock& Clock() const { return clock_; }

private:
    void Run(const std::stop_token& stop);

    LibraryAccess::DeviceState& device_;
    VirtualClockOptions options_;
    VirtualClock clock_;
    std::jthread thread_;  // last: started once the rest is ready
};

}  // namespace Zarel::Sim
