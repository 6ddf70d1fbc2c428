#pragma once

/// @file
/// A device's clock as seen from the host: the time of day its heartbeats carry, and
/// the estimate of its offset and drift built from them (OrvoUsbDevice::ClockEstimate()).

#include <chrono>
#include <cstdint>
#include <ratio>

namespace Zarel {

/// The unit of a heartbeat's count: tenths of a millisecond, the resolution of the
/// device's clock.
using DeviceTicks = std::chrono::duration<std::int32_t, std::ratio<1, 10000>>;

/// What a device's clock says at one instant of the host, with how far it is from the
/// host's clocks and how fast it drifts. Fitted to the earliest-arriving heartbeats
/// (those that waited least on the way), so USB and scheduling delays barely move it.
///
/// The fixed part of the delivery delay (the quickest a heartbeat ever gets through)
/// cannot be seen from the host: the estimate reads the device clock that much late.
struct DeviceClockEstimate {
    /// The host instant the figures are for.
    std::chrono::steady_clock::time_point HostTime{};
    /// The device's time of day at HostTime, from 0 to just under 24 h.
    std::chrono::nanoseconds DeviceTimeOfDay{};
    /// The device's clock minus the host's steady clock at HostTime. The device's time
    /// counts on across midnight from its first heartbeat, so DeviceTimeOfDay is
    /// HostTime.time_since_epoch() + OffsetFromSteady modulo 24 h.
    std::chrono::nanoseconds OffsetFromSteady{};
    /// The device's time of day minus the host's UTC time of day at HostTime, within
    /// [-12 h, 12 h). A device that keeps local time shows its time zone here.
    std::chrono::nanoseconds OffsetFromUtc{};
    /// How fast the device's clock gains on the host's steady clock, in parts per
    /// million (100 ppm: 0.36 s an hour); negative when it loses.
    double DriftPpm = 0;
    /// A bound on the error of DeviceTimeOfDay (and so of both offsets): the device's
    /// clock lies within this of the estimate, the fixed delivery delay aside. It
    /// shrinks as heartbeats come in and grows with the distance from them.
    std::chrono::nanoseconds Uncertainty{};
    /// The heartbeats the estimate rests on (since it started, or restarted after the
    /// device's clock was set).
    int Heartbeats = 0;
};

}  // namespace Zarel
