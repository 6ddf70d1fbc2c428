#pragma once

/// @file
/// The two types of the USB access layer that a connection's interface names: the
/// device-list snapshot and the identity of an opened device. The rest of that layer is
/// in usbio.hpp.

#include <cstdint>
#include <memory>
#include <string>

namespace Zarel {

namespace usbio {
class DeviceList;
}  // namespace usbio

/// A snapshot of the devices of one interface class that were present when it was
/// taken (CUsbIo::CreateDeviceList()). Indexes start at 0; an index past the end opens
/// with UsbioStatusCode::NoSuchDeviceInstance. Copies share one snapshot; it goes when
/// the last copy goes, or at CUsbIo::DestroyDeviceList().
using DeviceListHandle = std::shared_ptr<const usbio::DeviceList>;

/// The identity of an opened device, as far as the backend knows it; for display.
struct UsbDeviceInfo {
    std::uint16_t VendorId = 0;   ///< The vendor id.
    std::uint16_t ProductId = 0;  ///< The product id.
    std::string Path;             ///< The bus path (libusb: "1-2") or device interface name.
    std::string SerialNumber;     ///< The serial number; empty when unknown.
};

}  // namespace Zarel
