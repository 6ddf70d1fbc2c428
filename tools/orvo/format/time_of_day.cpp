/*
 * Counts tenths of a millisecond since local midnight, from the broken-down local time plus the
 * fraction of its second.
 */
#include "format/time_of_day.hpp"

#include <ctime>

namespace orvo {

std::int32_t TimeOfDayCount(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor keeps the remainder non-negative even for instants before 1970.
    const auto seconds = floor<std::chrono::seconds>(when);
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const auto secondOfDay = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) % 86400;  // leap second
    const auto tenthsOfMs = duration_cast<microseconds>(when - seconds).count() / 100;
    return static_cast<std::int32_t>(secondOfDay * 10000 + tenthsOfMs);
}

}  // namespace orvo
