#pragma once

#include <zarel/usb_backend.hpp>

#include <string_view>
#include <vector>

namespace Zarel::usbio {

// "vvvv:pppp[,vvvv:pppp...]" in hexadecimal, as ORVO_USB_IDS holds it. Entries that
// are not a pair of 1 to 4 hex digits are skipped.
std::vector<UsbId> ParseUsbIdList(std::string_view text);

// Matches no real device: what a filter variable holds that names no readable pair,
// so that a mistyped value never falls back to taking devices by their shape.
inline constexpr UsbId NoDeviceId{0x0000, 0x0000};

// The filter that the value of ORVO_USB_IDS asks for. A blank value asks for none (the
// shape decides). Each entry that cannot be read is reported (DiagnosticKind::
// DeviceFilter), and a value with no readable entry is reported and gives {NoDeviceId}.
std::vector<UsbId> FilterFromVariable(std::string_view value);

}  // namespace Zarel::usbio
