#pragma once

/// @file
/// Which USB backend serves the process, and which real devices are timing devices.

#include <zarel/export.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zarel {

/// The USB backends: what the USB access layer (usbio.hpp) talks to.
///
/// A process uses one backend, chosen once, at its first USB operation: the one named
/// by SelectUsbBackend() before that; else the one named by the environment variable
/// ORVO_USB_BACKEND ("sim", "libusb" or "winusb"); else the platform's real backend
/// where it was built (libusb on Linux); else the simulated bus. The choice holds until
/// the process ends.
enum class UsbBackendKind {
    Simulated,  ///< The simulated bus of simulated_bus.hpp: virtual devices, no hardware. Name "sim".
    Libusb,     ///< Real devices through libusb-1.0 (Linux). Name "libusb".
    WinUsb      ///< Real devices through WinUSB (Windows), where built. Name "winusb".
};

/// Chooses the process's backend; call it before the first USB operation (before the
/// first OrvoUsb::Start()). Choosing the backend already in use again does nothing.
/// @throws OrvoUsbException when another backend is in use:
///         `The USB backend "<name>" is already in use; select a backend before the first USB operation.`
/// @throws OrvoUsbException when `kind` was not built in (see UsbBackendAvailable()):
///         `The USB backend "<name>" is not built into this library.`
ORVOUSB_EXPORT void SelectUsbBackend(UsbBackendKind kind);

/// The backend in use, choosing it now (as UsbBackendKind describes) if none was chosen
/// yet. The first USB operation of any other kind chooses it the same way, and throws
/// the same.
/// @throws OrvoUsbException for another value of ORVO_USB_BACKEND:
///         `ORVO_USB_BACKEND must be sim, libusb or winusb, not "<value>".`
/// @throws OrvoUsbException when the variable names a backend that was not built in:
///         `The USB backend "<name>" is not built into this library.`
ORVOUSB_EXPORT UsbBackendKind ActiveUsbBackend();
/// The backend's name: "sim", "libusb" or "winusb", as ORVO_USB_BACKEND takes it.
ORVOUSB_EXPORT std::string_view UsbBackendName(UsbBackendKind kind);
/// True when `kind` is built into this library. The simulated bus always is.
ORVOUSB_EXPORT bool UsbBackendAvailable(UsbBackendKind kind);

/// A vendor:product pair of USB ids.
struct UsbId {
    std::uint16_t VendorId = 0;   ///< The vendor id (idVendor).
    std::uint16_t ProductId = 0;  ///< The product id (idProduct).
    /// Equal when both ids are equal.
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

/// Names the real devices that are timing devices (libusb and WinUSB backends): only
/// devices with one of these vendor:product pairs are listed. Set it before the first
/// device list is taken. An empty filter means: a device matches by its shape, when
/// interface 0 of its first configuration is vendor-specific with bulk endpoints 0x81
/// IN and 0x01 OUT. The simulated bus ignores the filter.
ORVOUSB_EXPORT void SetUsbDeviceFilter(std::vector<UsbId> ids);
/// The filter in use. Unless SetUsbDeviceFilter() was called first, it is read once from
/// the environment variable ORVO_USB_IDS=vvvv:pppp[,vvvv:pppp...] (hexadecimal), and is
/// empty without it or when it is blank. Each entry that is not such a pair is ignored
/// and reported once (DiagnosticKind::DeviceFilter); a value without any pair is
/// reported and gives the one pair 0000:0000, which matches no device, rather than
/// taking devices by their shape.
ORVOUSB_EXPORT std::vector<UsbId> UsbDeviceFilter();

}  // namespace Zarel
