#pragma once

/// @file
/// UsbioStatus, the result of every USB operation, and its codes.

#include <zarel/export.hpp>

#include <cstdint>

namespace Zarel {

/// The result of every USB operation of usbio.hpp: a 32-bit code, 0 for success, the
/// codes of UsbioStatusCode otherwise. UsbioStatusText() gives its text.
using UsbioStatus = std::uint32_t;

/// The USB statuses that the library gives and relies on, each with the text that
/// UsbioStatusText() returns for it.
namespace UsbioStatusCode {
inline constexpr UsbioStatus Success = 0x00000000;               ///< "No error."
inline constexpr UsbioStatus AlreadyConfigured = 0xE0001005;     ///< "USB device is already configured."
inline constexpr UsbioStatus DeviceRemoved = 0xE000100A;         ///< "Device is removed."
inline constexpr UsbioStatus Timeout = 0xE000100C;               ///< "The request has been timed out."
inline constexpr UsbioStatus VersionMismatch = 0xE000101C;       ///< "The driver's interface version is not supported."
inline constexpr UsbioStatus NoSuchDeviceInstance = 0xE0001104;  ///< "No such device instance.": past the end of a device list.
inline constexpr UsbioStatus AlreadyOpened = 0xE0001107;         ///< "The device is already opened."
inline constexpr UsbioStatus DeviceGone = 0xE0007000;            ///< "USBD Error: Device gone."

// Statuses of this library's own, for conditions the driver's table has no entry for.
inline constexpr UsbioStatus Cancelled = 0xE0002001;         ///< "The request has been cancelled." (own code)
inline constexpr UsbioStatus NotOpen = 0xE0002002;           ///< "The handle is not open." (own code)
inline constexpr UsbioStatus InvalidParameter = 0xE0002003;  ///< "Invalid parameter." (own code)
inline constexpr UsbioStatus AccessDenied = 0xE0002004;      ///< "Access denied: no permission to open the device." (own code)
inline constexpr UsbioStatus Busy = 0xE0002005;              ///< "The device or interface is busy." (own code)
inline constexpr UsbioStatus PipeStalled = 0xE0002006;       ///< "The endpoint is stalled." (own code)
inline constexpr UsbioStatus IoError = 0xE0002007;           ///< "Input/output error." (own code)
inline constexpr UsbioStatus Overflow = 0xE0002008;          ///< "The device sent more data than requested." (own code)
inline constexpr UsbioStatus NotSupported = 0xE0002009;      ///< "The operation is not supported." (own code)
inline constexpr UsbioStatus OutOfMemory = 0xE000200A;       ///< "Out of memory." (own code)
inline constexpr UsbioStatus BackendFailure = 0xE000200B;    ///< "The USB backend failed." (own code)
}  // namespace UsbioStatusCode

/// A fixed English text for `status`, for example "No such device instance." for
/// UsbioStatusCode::NoSuchDeviceInstance, and "Unknown USB status." for a code that is
/// not in UsbioStatusCode. Never null; the text lives as long as the process.
ORVOUSB_EXPORT const char* UsbioStatusText(UsbioStatus status);

}  // namespace Zarel
