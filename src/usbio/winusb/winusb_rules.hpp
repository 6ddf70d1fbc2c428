#pragma once

// The WinUSB backend's rules that need no device: how Windows error codes become USBIO
// statuses, what a device interface path tells, how descriptors are read and which
// pipe serves an endpoint. Kept apart so they can be tested where WinUSB cannot run.

#include <zarel/usbio.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Zarel::usbio::winusb {

// What the backend was doing when Windows reported an error; some codes mean
// different things at different steps.
enum class Step { Open, GetDescriptor, SetConfiguration, BindPipe, Transfer };

// Maps a Win32 error code (GetLastError) onto a USBIO status.
UsbioStatus StatusFromWin32Error(Step step, std::uint32_t error);

// What a device interface path such as
// \\?\USB#VID_16D0&PID_0F1E#A1B2C3#{325ddf96-938c-11d3-9e34-0080c82727f4} tells.
struct DevicePathInfo {
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    // The device's serial number; empty when Windows made up the instance id
    // (a device without one gets an id with '&' in it).
    std::string SerialNumber;
};
DevicePathInfo ParseDevicePath(std::wstring_view path);

// The key under which one device is known: paths are compared without regard to case.
std::wstring DevicePathKey(std::wstring_view path);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

// The standard device descriptor from the bytes that GET_DESCRIPTOR returned; empty
// unless they are a whole device descriptor.
std::optional<USB_DEVICE_DESCRIPTOR> ParseDeviceDescriptor(std::span<const std::uint8_t> bytes);

// One pipe of interface 0, as WinUsb_QueryPipe describes it.
enum class PipeKind { Control, Isochronous, Bulk, Interrupt };
struct PipeDescription {
    PipeKind Kind = PipeKind::Bulk;
    std::uint8_t EndpointAddress = 0;
    std::uint16_t MaximumPacketSize = 0;
};

// The pipe for an endpoint address: a bulk or interrupt pipe with exactly that address
// (direction bit included). Empty when there is none.
std::optional<std::uint8_t> ChoosePipe(std::span<const PipeDescription> pipes, std::uint8_t endpointAddress);

// WinUSB runs the device in its first configuration and hands out interface 0, so a
// request may select only that, in any alternate setting. Success, or InvalidParameter
// or NotSupported.
UsbioStatus CheckConfigurationRequest(const USBIO_SET_CONFIGURATION& request);

}  // namespace Zarel::usbio::winusb
