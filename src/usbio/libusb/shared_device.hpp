#pragma once

// The one libusb handle of this process to one device, shared by every DeviceHandle
// opened on it, with the interface claim recorded on it.

#include "usbio/libusb/raii.hpp"

#include <zarel/usbio.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Zarel::usbio::libusb {

class Context;

class SharedDevice {
public:
    SharedDevice(std::shared_ptr<Context> context, HandlePtr handle);
    SharedDevice(const SharedDevice&) = delete;
    SharedDevice& operator=(const SharedDevice&) = delete;

    libusb_device_handle* Raw() const { return handle_.get(); }
    libusb_device* Device() const { return libusb_get_device(handle_.get()); }
    const UsbDeviceInfo& Info() const { return info_; }

    // Selects the configuration (only when it is not active already: setting the
    // active one again resets the device) and claims the requested interfaces for
    // `owner`. AlreadyConfigured when any handle, here or in another process, holds them.
    UsbioStatus Configure(const void* owner, const USBIO_SET_CONFIGURATION& request);
    // Releases the interfaces claimed by `owner`; Busy when another handle holds them.
    UsbioStatus Unconfigure(const void* owner);

    // The transfer type (bulk or interrupt) and the largest packet of an endpoint of the
    // active configuration.
    UsbioStatus FindEndpoint(std::uint8_t address, std::uint8_t& transferType, std::size_t& packetSize) const;

private:
    UsbioStatus ReleaseClaims();

    std::shared_ptr<Context> context_;  // first member: outlives the handle
    HandlePtr handle_;
    UsbDeviceInfo info_;

    std::mutex mutex_;
    const void* owner_ = nullptr;  // the handle that configured the device
    std::vector<int> claimed_;
};

}  // namespace Zarel::usbio::libusb
