#pragma once

// What a timing device sends as its heartbeat: "ORVO: <count>\r", the count being
// its time of day in tenths of a millisecond.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

// The local time of day of `when` in tenths of a millisecond (0 to 863 999 999).
std::int32_t TimeOfDayCount(std::chrono::system_clock::time_point when);

// The heartbeat line for `count`, cut into reads of at most `chunkBytes` bytes.
std::vector<std::string> HeartbeatChunks(std::int32_t count, std::size_t chunkBytes);

}  // namespace orvo
