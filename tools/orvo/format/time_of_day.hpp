#pragma once

// The count a timing device's heartbeat carries, for the host's own clock: the local
// time of day in tenths of a millisecond.

#include <chrono>
#include <cstdint>

namespace orvo {

// The local time of day of `when` in tenths of a millisecond (0 to 863 999 999).
std::int32_t TimeOfDayCount(std::chrono::system_clock::time_point when);

}  // namespace orvo
