#pragma once

// orvo_device: a reference-counted handle to one OrvoUsbDevice. One handle per
// connection at a time, so that a host can compare the pointers it is given.

#include <zarel/orvo_usb_device.hpp>
#include <zarel/orvousb.h>

#include <atomic>
#include <memory>

struct orvo_device {
    std::shared_ptr<Zarel::OrvoUsbDevice> device;
    std::atomic<int> references{0};
};

namespace Zarel::capi {

// The handle of `device` with one more reference: the existing one, or a new one. A
// handle lives while referenced; an event's handle that nobody keeps goes with the
// event, which costs less than following every connection's close.
orvo_device* AcquireDevice(const std::shared_ptr<OrvoUsbDevice>& device);

// A reference for the duration of one callback.
class BorrowedDevice {
public:
    explicit BorrowedDevice(const std::shared_ptr<OrvoUsbDevice>& device)
        : handle_(device ? AcquireDevice(device) : nullptr) {}
    ~BorrowedDevice() { orvo_device_unref(handle_); }
    BorrowedDevice(const BorrowedDevice&) = delete;
    BorrowedDevice& operator=(const BorrowedDevice&) = delete;
    orvo_device* get() const { return handle_; }

private:
    orvo_device* handle_;
};

}  // namespace Zarel::capi
