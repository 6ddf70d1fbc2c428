#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Zarel {

// Which USB backend serves this process. It is chosen once, at the first USB
// operation: by an explicit SelectUsbBackend() before that, else by the environment
// variable ORVO_USB_BACKEND ("sim", "libusb", "winusb"), else the platform's real
// backend where it was built, else the simulated bus.
enum class UsbBackendKind { Simulated, Libusb, WinUsb };

// Throws OrvoUsbException when another backend is already in use, or when the
// requested one was not built into this library.
void SelectUsbBackend(UsbBackendKind kind);

// The backend in use (choosing it now if none was chosen yet).
UsbBackendKind ActiveUsbBackend();
std::string_view UsbBackendName(UsbBackendKind kind);
bool UsbBackendAvailable(UsbBackendKind kind);

// A vendor:product pair.
struct UsbId {
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    friend bool operator==(const UsbId&, const UsbId&) = default;
};

// Which real devices are timing devices (libusb and WinUSB backends). Set it before
// the first device list is taken; ORVO_USB_IDS=vvvv:pppp[,vvvv:pppp...] sets it from
// the environment. With no filter, a device matches by shape: interface 0 of its
// first configuration vendor-specific with bulk endpoints 0x81 IN and 0x01 OUT.
void SetUsbDeviceFilter(std::vector<UsbId> ids);
std::vector<UsbId> UsbDeviceFilter();

}  // namespace Zarel
