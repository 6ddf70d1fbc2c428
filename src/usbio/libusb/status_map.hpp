#pragma once

#include <zarel/usbio_status.hpp>

namespace Zarel::usbio::libusb {

// A libusb_error code (negative) as a status of the access layer.
UsbioStatus StatusFromError(int libusbError);
// The final libusb_transfer_status of a transfer as a status of the access layer.
UsbioStatus StatusFromTransfer(int transferStatus);

}  // namespace Zarel::usbio::libusb
