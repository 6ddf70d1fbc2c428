/*
 * Turns a device's clock estimate into the millisecond figures to print, moving its offset from
 * UTC to the host's local time and folding differences across midnight.
 */
#include "run/clock_view.hpp"

#include "format/time_of_day.hpp"

#include <cmath>

namespace orvo {

namespace {

constexpr double DayMs = 86'400'000;

// Into [-12 h, 12 h).
double AroundZero(double ms) {
    // fmod keeps the sign of its first argument, hence the correction below. 23 h becomes 35 h,
    // then 11 h, then -1 h.
    double d = std::fmod(ms + DayMs / 2, DayMs);
    if (d < 0) d += DayMs;
    return d - DayMs / 2;
}

// The host's local time of day minus its UTC time of day at `when`.
double ZoneOffsetMs(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto utc = duration<double, std::milli>(when.time_since_epoch()).count();
    // Local 01:00 at UTC 23:00 gives -22 h, folded to +2 h.
    return AroundZero(TimeOfDayCount(when) / 10.0 - std::fmod(utc, DayMs));
}

}  // namespace

std::optional<ClockFields> ClockAt(const Zarel::OrvoUsbDevice& device, std::chrono::steady_clock::time_point readTime) {
    const auto estimate = device.ClockEstimate(readTime);
    if (!estimate) return std::nullopt;
    using Ms = std::chrono::duration<double, std::milli>;
    // The read's age on the steady clock, taken off the present system time, dates the read.
    const auto hostNow = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - readTime);
    ClockFields fields;
    fields.deviceTimeMs = Ms(estimate->DeviceTimeOfDay).count();
    fields.offsetMs = AroundZero(Ms(estimate->OffsetFromUtc).count() - ZoneOffsetMs(hostNow));
    fields.driftPpm = estimate->DriftPpm;
    fields.uncertaintyMs = Ms(estimate->Uncertainty).count();
    return fields;
}

}  // namespace orvo
