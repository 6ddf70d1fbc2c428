#pragma once

// The device clock figures that `monitor --clock` prints, from the connection's
// estimate.

#include "format/event_format.hpp"

#include <zarel/orvo_usb_device.hpp>

#include <chrono>
#include <optional>

namespace orvo {

// The estimate of `device`'s clock at `readTime`, against the host's local time of day;
// nullopt while it has none.
std::optional<ClockFields> ClockAt(const Zarel::OrvoUsbDevice& device, std::chrono::steady_clock::time_point readTime);

}  // namespace orvo
