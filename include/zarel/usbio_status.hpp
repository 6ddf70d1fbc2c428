#pragma once

#include <cstdint>

namespace Zarel {

// Result of every USB operation; 0 is success.
using UsbioStatus = std::uint32_t;

namespace UsbioStatusCode {
inline constexpr UsbioStatus Success = 0x00000000;               // "No error."
inline constexpr UsbioStatus AlreadyConfigured = 0xE0001005;     // "USB device is already configured."
inline constexpr UsbioStatus DeviceRemoved = 0xE000100A;         // "Device is removed."
inline constexpr UsbioStatus Timeout = 0xE000100C;               // "The request has been timed out."
inline constexpr UsbioStatus VersionMismatch = 0xE000101C;
inline constexpr UsbioStatus NoSuchDeviceInstance = 0xE0001104;  // "No such device instance."
inline constexpr UsbioStatus AlreadyOpened = 0xE0001107;
inline constexpr UsbioStatus DeviceGone = 0xE0007000;            // "USBD Error: Device gone."

// Statuses of this library's own, for conditions the driver's table has no entry for.
inline constexpr UsbioStatus Cancelled = 0xE0002001;
inline constexpr UsbioStatus NotOpen = 0xE0002002;
inline constexpr UsbioStatus InvalidParameter = 0xE0002003;
inline constexpr UsbioStatus AccessDenied = 0xE0002004;
inline constexpr UsbioStatus Busy = 0xE0002005;
inline constexpr UsbioStatus PipeStalled = 0xE0002006;
inline constexpr UsbioStatus IoError = 0xE0002007;
inline constexpr UsbioStatus Overflow = 0xE0002008;
inline constexpr UsbioStatus NotSupported = 0xE0002009;
inline constexpr UsbioStatus OutOfMemory = 0xE000200A;
inline constexpr UsbioStatus BackendFailure = 0xE000200B;
}  // namespace UsbioStatusCode

// A fixed English text for a status, for example "No such device instance.".
const char* UsbioStatusText(UsbioStatus status);

}  // namespace Zarel
