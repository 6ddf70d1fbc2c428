#pragma once

// The seam between the USB device access layer and the code that reaches devices.
// One backend serves the whole process; each backend lives in its own folder.

#include <zarel/usb_backend.hpp>
#include <zarel/usbio.hpp>

#include "platform/device_change.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace Zarel::usbio {

// A snapshot of the matching devices present when it was taken.
class DeviceList {
public:
    virtual ~DeviceList() = default;
    virtual std::size_t Count() const = 0;
};

// One open handle to one device. Every operation is thread-safe. Close() ends any
// transfer in progress on the handle (it returns Cancelled or a device-gone status)
// and returns only when that transfer has ended; afterwards every call fails.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor) = 0;
    virtual UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request) = 0;
    virtual UsbioStatus UnconfigureDevice() = 0;
    virtual UsbioStatus BindPipe(std::uint8_t endpointAddress) = 0;
    virtual UsbioStatus ReadSync(std::span<std::uint8_t> buffer, std::uint32_t& transferred,
                                 std::uint32_t timeoutMs) = 0;
    virtual UsbioStatus WriteSync(std::span<const std::uint8_t> buffer, std::uint32_t& transferred,
                                  std::uint32_t timeoutMs) = 0;
    virtual UsbDeviceInfo Info() const = 0;
    virtual void Close() = 0;
};

using platform::DeviceChange;

// Told of every device of an interface class that arrives or is removed. Runs on a
// backend thread (or the thread that plugged a simulated device): it must only post
// the notice on, never block or call back into the backend.
using DeviceChangeListener =
    std::function<void(DeviceChange change, const Guid& interfaceClass, const std::string& devicePath)>;

class Backend {
public:
    virtual ~Backend() = default;
    virtual UsbBackendKind Kind() const = 0;
    // nullptr when the list cannot be taken.
    virtual std::shared_ptr<const DeviceList> CreateDeviceList(const Guid& interfaceClass) = 0;
    // On success `handle` is set; on failure it stays empty.
    virtual UsbioStatus Open(const DeviceList& list, int index, bool checkApiVersion,
                             std::shared_ptr<DeviceHandle>& handle) = 0;
    // The one listener of the process (the platform's device-change broadcaster).
    virtual void SetDeviceChangeListener(DeviceChangeListener listener) = 0;
};

// The process's backend, chosen at first use and never destroyed (threads that may
// outlive main() still reach it safely).
Backend& ActiveBackend();

}  // namespace Zarel::usbio
