#include "capi/device.hpp"
#include "capi/dispatch_target.hpp"
#include "capi/errors.hpp"

#include <zarel/orvo_usb.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace Zarel::capi {
namespace {

constexpr int FirstKind = ORVO_EVENT_DEVICE_CONNECTED;
constexpr int LastKind = ORVO_EVENT_PNP_DEVICE_DETACHED;

struct Callback {
    orvo_event_fn function = nullptr;
    void* userData = nullptr;
};

// What the manager's C++ handlers share with the handle: the host's callbacks and its
// dispatch target. Held by every handler, so a raise still under way at destruction
// finds it alive; the C++ manager itself refuses raises once destruction has begun and
// waits for those running on other threads, so the per-event path needs no gate here.
class Callbacks {
public:
    explicit Callbacks(const orvo_dispatch* dispatch) {
        if (dispatch) target_.emplace(*dispatch);
    }

    // A raise reads its callback without a lock: each setting is an immutable pair that
    // lives as long as the manager, so a raise that read the one before may still call
    // it. The same pair set again is shared, so a host that switches between a few
    // callbacks does not grow the list.
    void Set(orvo_event_kind kind, Callback callback) {
        std::lock_guard lock(settingsMutex_);
        const Callback* setting = nullptr;
        for (const auto& known : settings_)
            if (known->function == callback.function && known->userData == callback.userData) setting = known.get();
        if (!setting) setting = settings_.emplace_back(std::make_unique<const Callback>(callback)).get();
        table_[Index(kind)].store(setting, std::memory_order_release);
    }

    // Runs the host's callback for one event, on the thread where the manager runs its
    // handlers (the host's, with a dispatch target).
    template <class Handle>
    void Raise(orvo_event_kind kind, const std::shared_ptr<OrvoUsbDevice>& device, std::string_view data,
               bool connected, std::int64_t readTime = 0, DeviceTicks ticks = {}) {
        const Callback* callback = table_[Index(kind)].load(std::memory_order_acquire);
        if (!callback || !callback->function) return;
        Handle handle(device);
        const orvo_event event{kind,     handle.get(), data.empty() ? nullptr : data.data(),
                               data.size(), connected ? 1 : 0, readTime, ticks.count()};
        callback->function(callback->userData, &event);
    }

    // The C++ manager's synchronization target, or null.
    ISynchronizeInvoke* Target() { return target_ ? &*target_ : nullptr; }
    void Close() {
        if (target_) target_->Close();
    }

private:
    static std::size_t Index(orvo_event_kind kind) { return static_cast<std::size_t>(kind - FirstKind); }

    std::array<std::atomic<const Callback*>, LastKind - FirstKind + 1> table_{};
    // The target lives as long as the handlers that the manager may still run: a raise
    // holds its handlers, and so this object, while it uses the target.
    std::optional<DispatchTarget> target_;
    std::mutex settingsMutex_;
    std::vector<std::unique_ptr<const Callback>> settings_;
};

// A data event's handle: its reading thread's own. Any other event's: one of its own.
struct DataHandle : BorrowedDevice {
    explicit DataHandle(const std::shared_ptr<OrvoUsbDevice>& device) : BorrowedDevice(device, OnReadingThread{}) {}
};

}  // namespace
}  // namespace Zarel::capi

struct orvo_manager {
    std::shared_ptr<Zarel::capi::Callbacks> callbacks;
    std::unique_ptr<Zarel::OrvoUsb> manager;
    std::mutex subscriptionMutex;  // over the tokens
    std::array<Zarel::EventToken, Zarel::capi::LastKind - Zarel::capi::FirstKind + 1> tokens{};
};

namespace Zarel::capi {
namespace {

// Subscribes the C++ handler that relays `kind` to the host's callback.
EventToken Subscribe(orvo_manager& m, orvo_event_kind kind) {
    auto callbacks = m.callbacks;
    OrvoUsb& manager = *m.manager;
    auto data = [callbacks, kind](OrvoUsb&, DataReceivedEventArgs& e) {
        callbacks->Raise<DataHandle>(kind, e.Device, e.Data, false, SteadyNanoseconds(e.ReadTime));
    };
    auto change = [callbacks, kind](OrvoUsb&, DeviceChangedEventArgs& e) {
        callbacks->Raise<BorrowedDevice>(kind, e.Device, {}, e.Connected);
    };
    auto pnp = [callbacks, kind](OrvoUsb&, EventArgs&) { callbacks->Raise<BorrowedDevice>(kind, nullptr, {}, false); };
    switch (kind) {
        case ORVO_EVENT_DEVICE_CONNECTED: return manager.DeviceConnected.Add(change);
        case ORVO_EVENT_DEVICE_DISCONNECTED: return manager.DeviceDisconnected.Add(change);
        case ORVO_EVENT_RAW_RECEIVED: return manager.RawReceived.Add(data);
        case ORVO_EVENT_LINE_RECEIVED: return manager.LineReceived.Add(data);
        case ORVO_EVENT_HEARTBEAT_RECEIVED:
            return manager.HeartbeatReceived.Add([callbacks](OrvoUsb&, HeartbeatReceivedEventArgs& e) {
                callbacks->Raise<DataHandle>(ORVO_EVENT_HEARTBEAT_RECEIVED, e.Device, e.Time, false,
                                             SteadyNanoseconds(e.ReadTime), e.DeviceTime);
            });
        case ORVO_EVENT_PNP_DEVICE_ATTACHED: return manager.PnPDeviceAttached.Add(pnp);
        case ORVO_EVENT_PNP_DEVICE_DETACHED: return manager.PnPDeviceDetached.Add(pnp);
    }
    return 0;
}

void Unsubscribe(orvo_manager& m, orvo_event_kind kind, EventToken token) {
    OrvoUsb& manager = *m.manager;
    switch (kind) {
        case ORVO_EVENT_DEVICE_CONNECTED: manager.DeviceConnected.Remove(token); break;
        case ORVO_EVENT_DEVICE_DISCONNECTED: manager.DeviceDisconnected.Remove(token); break;
        case ORVO_EVENT_RAW_RECEIVED: manager.RawReceived.Remove(token); break;
        case ORVO_EVENT_LINE_RECEIVED: manager.LineReceived.Remove(token); break;
        case ORVO_EVENT_HEARTBEAT_RECEIVED: manager.HeartbeatReceived.Remove(token); break;
        case ORVO_EVENT_PNP_DEVICE_ATTACHED: manager.PnPDeviceAttached.Remove(token); break;
        case ORVO_EVENT_PNP_DEVICE_DETACHED: manager.PnPDeviceDetached.Remove(token); break;
    }
}

}  // namespace
}  // namespace Zarel::capi

using namespace Zarel;
using namespace Zarel::capi;

extern "C" {

orvo_error orvo_manager_create(const orvo_dispatch* dispatch, orvo_manager** manager) {
    if (!manager) return NullArgument("orvo_manager_create", "manager");
    *manager = nullptr;
    if (dispatch && (!dispatch->invoke_required || !dispatch->invoke))
        return InvalidArgument("orvo_manager_create", "the dispatch needs both invoke_required and invoke.");
    return Guard([&] {
        auto created = std::make_unique<orvo_manager>();
        created->callbacks = std::make_shared<Callbacks>(dispatch);
        created->manager = std::make_unique<OrvoUsb>(created->callbacks->Target());
        *manager = created.release();
    });
}

void orvo_manager_destroy(orvo_manager* manager) {
    if (!manager) return;
    std::unique_ptr<orvo_manager> owned(manager);
    owned->callbacks->Close();
    // ~OrvoUsb waits for the callbacks still running on other threads, and those may call
    // any function of this handle: the manager stays reachable through it until the
    // destructor has returned, where unique_ptr::reset would clear the pointer first.
    delete owned->manager.get();
    (void)owned->manager.release();
}

orvo_error orvo_manager_set_callback(orvo_manager* manager, orvo_event_kind kind, orvo_event_fn callback,
                                     void* user_data) {
    if (!manager) return NullArgument("orvo_manager_set_callback", "manager");
    const int raw = RawValue(kind);
    if (raw < FirstKind || raw > LastKind) return InvalidArgument("orvo_manager_set_callback", "unknown event kind.");
    return Guard([&] {
        std::lock_guard lock(manager->subscriptionMutex);
        manager->callbacks->Set(kind, {callback, user_data});
        EventToken& token = manager->tokens[static_cast<std::size_t>(kind - FirstKind)];
        // Only an event with a callback is subscribed, so an event without one is not
        // raised and not dispatched at all.
        if (callback && !token) token = Subscribe(*manager, kind);
        if (!callback && token) {
            Unsubscribe(*manager, kind, token);
            token = 0;
        }
    });
}

orvo_error orvo_manager_start(orvo_manager* manager) {
    if (!manager) return NullArgument("orvo_manager_start", "manager");
    return Guard([&] { manager->manager->Start(); });
}

orvo_error orvo_manager_dispose(orvo_manager* manager) {
    if (!manager) return NullArgument("orvo_manager_dispose", "manager");
    return Guard([&] { manager->manager->Dispose(); });
}

orvo_error orvo_manager_shutdown(orvo_manager* manager) {
    if (!manager) return NullArgument("orvo_manager_shutdown", "manager");
    return Guard([&] { manager->manager->Shutdown(); });
}

orvo_error orvo_manager_send(orvo_manager* manager, const char* data, size_t length) {
    if (!manager) return NullArgument("orvo_manager_send", "manager");
    if (!data && length) return NullArgument("orvo_manager_send", "data");
    return Guard([&] { manager->manager->Send(std::string_view(data ? data : "", length)); });
}

orvo_error orvo_manager_connected_devices(orvo_manager* manager, orvo_device*** devices, size_t* count) {
    if (!manager) return NullArgument("orvo_manager_connected_devices", "manager");
    if (!devices) return NullArgument("orvo_manager_connected_devices", "devices");
    if (!count) return NullArgument("orvo_manager_connected_devices", "count");
    *devices = nullptr;
    *count = 0;
    return Guard([&] {
        const auto connected = manager->manager->GetConnectedDevices();
        // malloc, since orvo_device_list_free() gets no count; null-terminated.
        auto* list = static_cast<orvo_device**>(std::calloc(connected.size() + 1, sizeof(orvo_device*)));
        if (!list) throw std::bad_alloc();
        try {
            for (std::size_t i = 0; i < connected.size(); ++i) list[i] = AcquireDevice(connected[i]);
        } catch (...) {
            orvo_device_list_free(list);
            throw;
        }
        *devices = list;
        *count = connected.size();
    });
}

int32_t orvo_manager_attached_count(orvo_manager* manager) {
    return manager ? manager->manager->AttachedDevicesCount() : 0;
}

int32_t orvo_manager_connected_count(orvo_manager* manager) {
    return manager ? manager->manager->ConnectedDevicesCount() : 0;
}

}  // extern "C"
