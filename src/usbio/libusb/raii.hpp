#pragma once

// Owning wrappers for the libusb objects this backend holds.

#include <libusb.h>

#include <cstddef>
#include <memory>
#include <span>

namespace Zarel::usbio::libusb {

struct ContextDeleter {
    void operator()(libusb_context* context) const noexcept { libusb_exit(context); }
};
using ContextPtr = std::unique_ptr<libusb_context, ContextDeleter>;

struct DeviceUnref {
    void operator()(libusb_device* device) const noexcept { libusb_unref_device(device); }
};
// One reference to a libusb_device.
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

inline DeviceRef AddRef(libusb_device* device) { return DeviceRef(libusb_ref_device(device)); }

struct HandleCloser {
    void operator()(libusb_device_handle* handle) const noexcept { libusb_close(handle); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleCloser>;

struct TransferFree {
    void operator()(libusb_transfer* transfer) const noexcept { libusb_free_transfer(transfer); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const noexcept { libusb_free_config_descriptor(config); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// The result of libusb_get_device_list; unreferences every device it still holds.
class DeviceListPtr {
public:
    explicit DeviceListPtr(libusb_context* context) {
        count_ = libusb_get_device_list(context, &list_);
        if (count_ < 0) list_ = nullptr;
    }
    ~DeviceListPtr() {
        if (list_) libusb_free_device_list(list_, 1);
    }
    DeviceListPtr(const DeviceListPtr&) = delete;
    DeviceListPtr& operator=(const DeviceListPtr&) = delete;

    bool Ok() const { return list_ != nullptr; }
    // libusb's error code when the list could not be taken.
    int Error() const { return count_ < 0 ? static_cast<int>(count_) : 0; }
    std::span<libusb_device* const> Devices() const {
        return list_ ? std::span<libusb_device* const>(list_, static_cast<std::size_t>(count_))
                     : std::span<libusb_device* const>();
    }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_ = 0;
};

}  // namespace Zarel::usbio::libusb
