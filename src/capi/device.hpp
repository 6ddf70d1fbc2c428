#pragma once

// orvo_device: a reference-counted handle to one OrvoUsbDevice. One handle per
// connection at a time, so that a host can compare the pointers it is given.

#include <zarel/orvo_usb_device.hpp>
#include <zarel/orvousb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

struct orvo_device {
    std::shared_ptr<Zarel::OrvoUsbDevice> device;
    std::atomic<int> references{0};
};

namespace Zarel::capi {

// A steady-clock time as the C interface gives it: nanoseconds of the clock's epoch.
inline std::int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The handle of `device` with one more reference: the existing one, or a new one. A
// handle lives while referenced: by the host, by an event's call, by its connection
// until that closes, and by the connection's reading thread until that ends.
orvo_device* AcquireDevice(const std::shared_ptr<OrvoUsbDevice>& device);

// The handle of `device` for the duration of one callback, with a reference of its own
// when it is not the calling reading thread's own connection.
class BorrowedDevice {
public:
    explicit BorrowedDevice(const std::shared_ptr<OrvoUsbDevice>& device)
        : handle_(device ? AcquireDevice(device) : nullptr), owned_(true) {}
    // A data event: raised on the connection's reading thread.
    struct OnReadingThread {};
    BorrowedDevice(const std::shared_ptr<OrvoUsbDevice>& device, OnReadingThread);
    ~BorrowedDevice() {
        if (owned_) orvo_device_unref(handle_);
    }
    BorrowedDevice(const BorrowedDevice&) = delete;
    BorrowedDevice& operator=(const BorrowedDevice&) = delete;
    orvo_device* get() const { return handle_; }

private:
    orvo_device* handle_;
    bool owned_;
};

}  // namespace Zarel::capi
