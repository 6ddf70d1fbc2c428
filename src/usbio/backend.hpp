#pragma once

// The seam between the USB device access layer and the code that reaches devices.
// One backend serves the whole process; each backend lives in its own folder (sim/,
// libusb/, winusb/). Below, operation by operation: what it must return, what the
// layers above rely on, and whether it may block. tests/support/backend_conformance.hpp
// runs one test body of this contract against every backend that can run here.
//
// Every operation is safe from any thread. None throws. Statuses are UsbioStatusCode
// values; a backend maps its own errors onto them (libusb/status_map.cpp).

#include <zarel/usb_backend.hpp>
#include <zarel/usbio.hpp>

#include "platform/device_change.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace Zarel::usbio {

// A snapshot of the matching devices present when it was taken: the devices, in the
// order of their indexes, stay what they were when devices come and go (an index
// whose device has gone opens with a device-gone status). Never blocks.
class DeviceList {
public:
    virtual ~DeviceList() = default;
    virtual std::size_t Count() const = 0;
};

// One open handle to one device. A connection holds three: the device's, the write
// pipe's and the read pipe's (CUsbIo, CUsbIoWriter, OrvoUsbDeviceReader).
class DeviceHandle {
public:
    // Closes the handle (Close()).
    virtual ~DeviceHandle() = default;

    // Fills the 18-byte device descriptor. Success, NotOpen after Close(), a device-gone
    // status after an unplug. May block for one control request.
    virtual UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor) = 0;

    // Selects the first configuration and claims interface 0 (the one request the
    // connection makes). Success; AlreadyConfigured when any handle, in this process or
    // another, has it configured: the manager relies on that to connect a device only
    // once per pass and never twice. InvalidParameter for another request. May block.
    virtual UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request) = 0;
    // Releases what SetConfiguration() claimed, so that the device can be configured
    // again; only the handle that configured it can (Busy from another). The
    // connection ignores the status.
    virtual UsbioStatus UnconfigureDevice() = 0;

    // Makes the handle a pipe to `endpointAddress` (0x81 read, 0x01 write). Success;
    // InvalidParameter (or NotSupported) for an endpoint the device does not have.
    // Never blocks on the device.
    virtual UsbioStatus BindPipe(std::uint8_t endpointAddress) = 0;

    // One IN transfer of up to buffer.size() bytes on the bound pipe, waiting up to
    // `timeoutMs` (InfiniteTimeout: no limit). Blocks. `transferred` is always set:
    // the bytes received, 0 on an immediate failure. Returns
    //   Success      the transfer finished (possibly short);
    //   Timeout      the limit ran out; the transfer has been cancelled and the cancel
    //                has completed before the return, `transferred` says what came;
    //   DeviceRemoved or DeviceGone   the device was unplugged, pending or later: the
    //                reading loop closes its connection on exactly these two;
    //   Cancelled    Close() ended it: the reading loop ends without a second Close;
    //   NotOpen      after Close(); InvalidParameter when not bound to an IN endpoint;
    //   other statuses for other failures (the reading loop reads again).
    virtual UsbioStatus ReadSync(std::span<std::uint8_t> buffer, std::uint32_t& transferred,
                                 std::uint32_t timeoutMs) = 0;
    // One OUT transfer of all of `buffer` on the bound pipe, as ReadSync() (Send() uses
    // a 500 ms limit: a device that takes nothing gives Timeout within it). Blocks.
    virtual UsbioStatus WriteSync(std::span<const std::uint8_t> buffer, std::uint32_t& transferred,
                                  std::uint32_t timeoutMs) = 0;

    // The device's identity, read at Open(); still there after Close(). Never blocks.
    virtual UsbDeviceInfo Info() const = 0;

    // Ends every transfer running on the handle (they return Cancelled, or a device-gone
    // status) and returns only when each has ended on the device; then drops what the
    // handle claimed. A transfer may still be returning through the handle's own code:
    // its caller holds the handle (CUsbIoPipe's calls keep a reference), so no pipe
    // object is destroyed under a transfer. Afterwards every
    // operation fails with NotOpen. A second Close() does nothing. Blocks only for that
    // wait; never call it from a transfer's own thread while the transfer runs.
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
    // The present devices of `interfaceClass` that are timing devices (the device
    // filter, or the device's shape), in a stable order. nullptr when no list can be
    // taken: the pass then throws "Unable to create device list. ...". May block briefly.
    virtual std::shared_ptr<const DeviceList> CreateDeviceList(const Guid& interfaceClass) = 0;
    // Opens the device at `index` of `list` (a list of this backend). Success and
    // `handle` set; NoSuchDeviceInstance past the end of the list (the pass ends
    // there); VersionMismatch when `checkApiVersion` and the driver's version is out of
    // range; AccessDenied without permission; a device-gone status for a device that
    // has left. On failure `handle` stays empty. A device may be opened any number of
    // times. May block briefly.
    virtual UsbioStatus Open(const DeviceList& list, int index, bool checkApiVersion,
                             std::shared_ptr<DeviceHandle>& handle) = 0;
    // The one listener of the process (platform::AnnounceDeviceChange, set by the
    // backend registry); an empty function removes it. A backend whose devices the
    // operating system announces itself (WinUSB) never calls it.
    virtual void SetDeviceChangeListener(DeviceChangeListener listener) = 0;
};

// The process's backend, chosen at first use and never destroyed (threads that may
// outlive main() still reach it safely).
Backend& ActiveBackend();

}  // namespace Zarel::usbio
