#pragma once

#include <zarel/usb_backend.hpp>

#include <string_view>
#include <vector>

namespace Zarel::usbio {

// "vvvv:pppp[,vvvv:pppp...]" in hexadecimal, as ORVO_USB_IDS holds it. Entries that
// are not a pair of 1 to 4 hex digits are skipped.
std::vector<UsbId> ParseUsbIdList(std::string_view text);

}  // namespace Zarel::usbio
