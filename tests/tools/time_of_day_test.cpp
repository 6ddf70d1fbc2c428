/*
 * Checks that a time point becomes a count of 100-microsecond units since local midnight:
 * 13:05:09.412345 is 47,109 s, so 471,090,000 plus 4,123, the last 45 µs dropped.
 */
#include "format/time_of_day.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace orvo {
namespace {

TEST(TimeOfDay, CountIsTheLocalTimeOfDay) {
    std::tm noon{};
    noon.tm_year = 126;
    noon.tm_mon = 5;
    noon.tm_mday = 1;
    noon.tm_hour = 13;
    noon.tm_min = 5;
    noon.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving applies.
    noon.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&noon)) + std::chrono::microseconds(412'345);
    EXPECT_EQ(TimeOfDayCount(when), 471'094'123);
}

}  // namespace
}  // namespace orvo
