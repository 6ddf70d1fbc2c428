#pragma once

// orvo_device: a reference-counted handle to one OrvoUsbDevice. One handle per
// connection at a time, so that a host can compare the pointers it is given.

#include "base/call_gate.hpp"

#include <zarel/orvo_usb_device.hpp>
#include <zarel/orvousb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace Zarel::capi {

// The host's callbacks for one connection's own events (orvo_device_set_callback()).
// Shared by the handle and the handlers it subscribes on the connection, so a raise
// under way finds it alive whatever becomes of the handle.
class DeviceCallbacks {
public:
    static bool IsDeviceKind(int kind) {
        return kind == ORVO_EVENT_DEVICE_DISCONNECTED || kind == ORVO_EVENT_RAW_RECEIVED ||
               kind == ORVO_EVENT_LINE_RECEIVED || kind == ORVO_EVENT_HEARTBEAT_RECEIVED;
    }

    // Replaces the callback of `kind`; once this returns the one before is not running
    // on another thread and is not called again. `subscribe` puts the kind's handler on
    // the connection, at the first callback of that kind.
    void Set(orvo_event_kind kind, orvo_event_fn function, void* userData, const std::function<void()>& subscribe);

    // Calls the host's callback of `kind`, if any, on this thread. The disconnection's
    // raise comes last: from its start on, no other raise of the device begins.
    void Raise(orvo_event_kind kind, orvo_device* handle, std::string_view data, std::int64_t readTime = 0,
               std::int32_t ticks = 0);

private:
    // One setting; its gate admits calls until it is replaced.
    struct Setting {
        Setting(orvo_event_fn f, void* data) : function(f), userData(data) {}
        const orvo_event_fn function;
        void* const userData;
        CallGate gate;
    };
    static std::size_t Index(orvo_event_kind kind) { return static_cast<std::size_t>(kind) - 1; }

    std::mutex mutex_;  // over the settings and the subscribed flags
    std::array<std::shared_ptr<Setting>, ORVO_EVENT_HEARTBEAT_RECEIVED> settings_{};
    std::array<bool, ORVO_EVENT_HEARTBEAT_RECEIVED> subscribed_{};
    bool disconnected_ = false;
};

}  // namespace Zarel::capi

struct orvo_device {
    std::shared_ptr<Zarel::OrvoUsbDevice> device;
    std::atomic<int> references{0};
    std::shared_ptr<Zarel::capi::DeviceCallbacks> callbacks = std::make_shared<Zarel::capi::DeviceCallbacks>();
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
