#include "capi/device.hpp"

#include "capi/errors.hpp"
#include "base/never_destroyed.hpp"
#include "base/thread_owned.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zarel::capi {
namespace {

// Every live handle by its connection. A handle is freed under this lock when its last
// reference goes, so a lookup never finds a handle that is being freed.
class DeviceHandles {
public:
    static DeviceHandles& Instance() {
        static NeverDestroyed<DeviceHandles> registry;
        return registry.get();
    }

    // `created` tells whether the handle is new.
    orvo_device* Acquire(const std::shared_ptr<OrvoUsbDevice>& device, bool& created) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = handles_.try_emplace(device.get(), nullptr);
        created = inserted;
        if (inserted) {
            try {
                auto handle = std::make_unique<orvo_device>();
                handle->device = device;
                handle->references = 1;
                it->second = handle.release();
            } catch (...) {
                handles_.erase(it);
                throw;
            }
        } else {
            it->second->references.fetch_add(1, std::memory_order_relaxed);
        }
        return it->second;
    }

    void Unref(orvo_device* handle) {
        std::unique_ptr<orvo_device> last;
        {
            std::lock_guard lock(mutex_);
            if (handle->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            handles_.erase(handle->device.get());
            last.reset(handle);
        }
        // The connection may go with it: outside the lock, since its destruction may
        // run library code.
    }

private:
    std::mutex mutex_;
    std::unordered_map<const OrvoUsbDevice*, orvo_device*> handles_;
};

}  // namespace

// The reference that a connection's handle keeps from its creation until the
// connection closes, so that a host may use the pointer of an event without a reference
// of its own while the device is connected. Dropped once, by the connection's
// DeviceDisconnected or, for a connection closed already, right away.
struct ConnectionHold {
    orvo_device* handle;
    std::atomic<bool> held{true};
    void Release() {
        if (held.exchange(false, std::memory_order_acq_rel)) orvo_device_unref(handle);
    }
};

void HoldWhileConnected(orvo_device* handle) {
    auto hold = std::make_shared<ConnectionHold>();
    hold->handle = orvo_device_ref(handle);
    OrvoUsbDevice& device = *handle->device;
    try {
        // A connection's own event, never dispatched; whoever closes the connection
        // holds it, so the handle's reference is not its last. The host's callback for
        // the device's disconnection runs first, while the handle is still held.
        device.DeviceDisconnected.Add([hold, callbacks = handle->callbacks](OrvoUsbDevice&, DeviceChangedEventArgs&) {
            callbacks->Raise(ORVO_EVENT_DEVICE_DISCONNECTED, hold->handle, {});
            hold->Release();
        });
    } catch (...) {
        hold->Release();
        throw;
    }
    // Closed before the subscription: its only DeviceDisconnected may have missed it.
    if (device.IsClosed()) hold->Release();
}

orvo_device* AcquireDevice(const std::shared_ptr<OrvoUsbDevice>& device) {
    bool created = false;
    orvo_device* handle = DeviceHandles::Instance().Acquire(device, created);
    if (created) {
        try {
            HoldWhileConnected(handle);
        } catch (...) {
            orvo_device_unref(handle);
            throw;
        }
    }
    return handle;
}

namespace {

// The handle of the one connection whose reading thread this is, with a reference
// taken at its first data event and dropped when the thread ends: its data events then
// find their handle without the table's lock and without an allocation. Holding the
// handle keeps the connection alive, so no other connection can come to have its
// address. Never replaced, so that a handle in use further up this thread's stack stays
// valid.
struct ThreadDevice {
    const OrvoUsbDevice* device = nullptr;
    orvo_device* handle = nullptr;
    ~ThreadDevice() { orvo_device_unref(handle); }
};

}  // namespace

BorrowedDevice::BorrowedDevice(const std::shared_ptr<OrvoUsbDevice>& device, OnReadingThread)
    : handle_(nullptr), owned_(false) {
    ThreadDevice& cached = ThreadOwned<ThreadDevice>();
    if (cached.device == device.get() && cached.handle) {
        handle_ = cached.handle;
        return;
    }
    handle_ = device ? AcquireDevice(device) : nullptr;
    owned_ = true;
    if (!cached.handle && handle_) {
        cached.device = device.get();
        cached.handle = orvo_device_ref(handle_);
    }
}

void DeviceCallbacks::Raise(orvo_event_kind kind, orvo_device* handle, std::string_view data,
                            std::int64_t readTime, std::int32_t ticks) {
    std::shared_ptr<Setting> setting;  // outlives the pass, which leaves the setting's gate
    std::optional<CallPass> pass;
    {
        std::lock_guard lock(mutex_);
        if (disconnected_) return;  // a data event of a read that raced a close on another thread
        if (kind == ORVO_EVENT_DEVICE_DISCONNECTED) disconnected_ = true;
        setting = settings_[Index(kind)];
        if (!setting) return;
        pass.emplace(setting->gate);  // entered under the lock: a replacement waits for it
    }
    if (!*pass) return;
    const orvo_event event{kind, handle, data.empty() ? nullptr : data.data(), data.size(), 0, readTime, ticks};
    setting->function(setting->userData, &event);
}

void DeviceCallbacks::Set(orvo_event_kind kind, orvo_event_fn function, void* userData,
                          const std::function<void()>& subscribe) {
    std::shared_ptr<Setting> replaced;
    {
        std::lock_guard lock(mutex_);
        const std::size_t i = Index(kind);
        if (function && !subscribed_[i]) {
            subscribe();
            subscribed_[i] = true;
        }
        replaced = std::exchange(settings_[i], function ? std::make_shared<Setting>(function, userData) : nullptr);
    }
    // No raise enters it any more; those inside on other threads are waited for.
    if (replaced) replaced->gate.Close();
}

namespace {

// The connection's handler that raises the host's callback of one data event.
void SubscribeData(OrvoUsbDevice& device, const std::shared_ptr<DeviceCallbacks>& callbacks, orvo_event_kind kind) {
    auto data = [callbacks, kind](OrvoUsbDevice&, DataReceivedEventArgs& e) {
        const BorrowedDevice handle(e.Device, BorrowedDevice::OnReadingThread{});
        callbacks->Raise(kind, handle.get(), e.Data, SteadyNanoseconds(e.ReadTime));
    };
    switch (kind) {
        case ORVO_EVENT_RAW_RECEIVED: device.RawReceived.Add(data); break;
        case ORVO_EVENT_LINE_RECEIVED: device.LineReceived.Add(data); break;
        case ORVO_EVENT_HEARTBEAT_RECEIVED:
            device.HeartbeatReceived.Add([callbacks](OrvoUsbDevice&, HeartbeatReceivedEventArgs& e) {
                const BorrowedDevice handle(e.Device, BorrowedDevice::OnReadingThread{});
                callbacks->Raise(ORVO_EVENT_HEARTBEAT_RECEIVED, handle.get(), e.Time, SteadyNanoseconds(e.ReadTime),
                                 e.DeviceTime.count());
            });
            break;
        default: break;  // the disconnection is raised by the handle's hold (HoldWhileConnected)
    }
}

}  // namespace
}  // namespace Zarel::capi

using namespace Zarel;
using namespace Zarel::capi;

extern "C" {

orvo_device* orvo_device_ref(orvo_device* device) {
    if (device) device->references.fetch_add(1, std::memory_order_relaxed);
    return device;
}

void orvo_device_unref(orvo_device* device) {
    if (device) DeviceHandles::Instance().Unref(device);
}

orvo_error orvo_device_send(orvo_device* device, const char* data, size_t length) {
    if (!device) return NullArgument("orvo_device_send", "device");
    if (!data && length) return NullArgument("orvo_device_send", "data");
    return Guard([&] { device->device->Send(std::string_view(data ? data : "", length)); });
}

orvo_error orvo_device_set_callback(orvo_device* device, orvo_event_kind kind, orvo_event_fn callback,
                                    void* user_data) {
    if (!device) return NullArgument("orvo_device_set_callback", "device");
    if (!DeviceCallbacks::IsDeviceKind(RawValue(kind)))
        return InvalidArgument("orvo_device_set_callback", "not an event of a device.");
    return Guard([&] {
        device->callbacks->Set(kind, callback, user_data,
                               [&] { SubscribeData(*device->device, device->callbacks, kind); });
    });
}

orvo_error orvo_device_close(orvo_device* device) {
    if (!device) return NullArgument("orvo_device_close", "device");
    return Guard([&] { device->device->Close(); });
}

int64_t orvo_steady_time_ns(void) { return SteadyNanoseconds(std::chrono::steady_clock::now()); }

orvo_error orvo_device_start_clock_estimate(orvo_device* device) {
    if (!device) return NullArgument("orvo_device_start_clock_estimate", "device");
    return Guard([&] { device->device->StartClockEstimate(); });
}

orvo_error orvo_device_stop_clock_estimate(orvo_device* device) {
    if (!device) return NullArgument("orvo_device_stop_clock_estimate", "device");
    return Guard([&] { device->device->StopClockEstimate(); });
}

int orvo_device_clock_estimate(const orvo_device* device, int64_t at_ns, orvo_clock_estimate* out) {
    if (!device || !out) return 0;
    const auto at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(at_ns)));
    const auto estimate = device->device->ClockEstimate(at);
    if (!estimate) return 0;
    *out = {SteadyNanoseconds(estimate->HostTime),
            estimate->DeviceTimeOfDay.count(),
            estimate->OffsetFromSteady.count(),
            estimate->OffsetFromUtc.count(),
            estimate->DriftPpm,
            estimate->Uncertainty.count(),
            estimate->Heartbeats};
    return 1;
}

int orvo_device_is_closed(const orvo_device* device) { return device && device->device->IsClosed() ? 1 : 0; }

int orvo_device_id(const orvo_device* device) { return device ? device->device->Id : 0; }

uint16_t orvo_device_vendor_id(const orvo_device* device) { return device ? device->device->Info().VendorId : 0; }

uint16_t orvo_device_product_id(const orvo_device* device) { return device ? device->device->Info().ProductId : 0; }

const char* orvo_device_path(const orvo_device* device) { return device ? device->device->Info().Path.c_str() : ""; }

const char* orvo_device_serial_number(const orvo_device* device) {
    return device ? device->device->Info().SerialNumber.c_str() : "";
}

void orvo_device_list_free(orvo_device** devices) {
    if (!devices) return;
    for (orvo_device** it = devices; *it; ++it) orvo_device_unref(*it);
    std::free(devices);
}

}  // extern "C"
