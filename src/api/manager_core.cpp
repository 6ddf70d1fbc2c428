#include "api/manager_core.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include <algorithm>
#include <functional>

namespace Zarel {

template <>
struct detail::EventAccess<OrvoUsb> {
    template <class Args>
    static auto Snapshot(const Event<OrvoUsb, Args>& event) {
        return event.Snapshot();
    }
    template <class List, class Args>
    static void Call(const List& subscribers, OrvoUsb& sender, Args& args) {
        Event<OrvoUsb, Args>::Call(subscribers, sender, args);
    }
};

namespace detail {

namespace S = UsbioStatusCode;

ManagerCore::ManagerCore(OrvoUsb& owner, ISynchronizeInvoke* target) : synchronizeInvoke(target), owner_(&owner) {}

ManagerCore::~ManagerCore() = default;

template <class Args>
void ManagerCore::Dispatch(const Event<OrvoUsb, Args>& event, Args& args) {
    auto subscribers = EventAccess<OrvoUsb>::Snapshot(event);
    if (subscribers->empty()) return;
    OrvoUsb* sender;
    {
        std::lock_guard lock(ownerMutex_);
        sender = owner_;
    }
    if (!sender) return;
    if (synchronizeInvoke && synchronizeInvoke->InvokeRequired()) {
        auto raise = [&] { EventAccess<OrvoUsb>::Call(*subscribers, *sender, args); };
        // Held by reference: the std::function stores it in place, with no allocation.
        synchronizeInvoke->Invoke(std::function<void()>(std::ref(raise)));
        return;
    }
    EventAccess<OrvoUsb>::Call(*subscribers, *sender, args);
}

void ManagerCore::Start() {
    {
        std::lock_guard lock(devicesLock);
        if (usbIo) return;
        usbIo = std::make_unique<CUsbIo>();
        InitializePnPNotifications();
    }
    QueryDevices();
}

void ManagerCore::CreateDeviceList() {
    if (deviceList) DestroyDeviceList();
    deviceList = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    if (!deviceList) throw OrvoUsbException("Unable to create device list. CreateDeviceList returned NULL.");
}

void ManagerCore::DestroyDeviceList() { CUsbIo::DestroyDeviceList(deviceList); }

bool ManagerCore::QueryDevices(std::optional<std::uint64_t> generation) {
    std::vector<std::shared_ptr<OrvoUsbDevice>> connected;
    {
        std::lock_guard lock(devicesLock);
        if (!usbIo || (generation && *generation != hotPlugGeneration)) return false;
        attachedDevicesCount = 0;
        CreateDeviceList();
        for (int index = 0;; ++index) {
            const UsbioStatus status = usbIo->Open(index, deviceList, OrvoDeviceInterfaceGuid, true);
            if (status == S::NoSuchDeviceInstance) break;
            usbIo->Close();
            if (status != S::Success) continue;  // not openable now: not attached, try the next index
            ++attachedDevicesCount;
            bool listed = false;
            try {
                // Numbered, listed and subscribed before its reading thread starts, so
                // nothing the device sends and no early disconnection goes unrelayed.
                connected.push_back(OrvoUsbDevice::Create(index, deviceList, OrvoDeviceInterfaceGuid,
                                                          [&](const std::shared_ptr<OrvoUsbDevice>& device) {
                                                              device->Id = deviceSequentialId;
                                                              Subscribe(device);
                                                              listed = true;
                                                          }));
                ++deviceSequentialId;
            } catch (...) {
                // Already connected elsewhere, or not openable: counted, not connected.
                if (listed) {
                    Unsubscribe(connectedDevices.back());
                    connectedDevices.pop_back();
                }
            }
        }
        DestroyDeviceList();
    }
    for (const auto& device : connected) OnDeviceConnected(device);
    return true;
}

void ManagerCore::Subscribe(const std::shared_ptr<OrvoUsbDevice>& device) {
    std::weak_ptr<ManagerCore> weak = weak_from_this();
    Connection connection{device, 0, 0, 0, 0};
    connection.disconnected = device->DeviceDisconnected.Add([weak](OrvoUsbDevice& sender, DeviceChangedEventArgs&) {
        if (auto core = weak.lock()) core->orvo_DeviceDisconnected(sender);
    });
    connection.raw = device->RawReceived.Add([weak](OrvoUsbDevice&, DataReceivedEventArgs& args) {
        if (auto core = weak.lock()) core->OnRawReceived(args);
    });
    connection.line = device->LineReceived.Add([weak](OrvoUsbDevice&, DataReceivedEventArgs& args) {
        if (auto core = weak.lock()) core->OnLineReceived(args);
    });
    connection.heartbeat = device->HeartbeatReceived.Add([weak](OrvoUsbDevice&, HeartbeatReceivedEventArgs& args) {
        if (auto core = weak.lock()) core->OnHeartbeatReceived(args);
    });
    connectedDevices.push_back(std::move(connection));
}

void ManagerCore::Unsubscribe(const Connection& c) {
    c.device->DeviceDisconnected.Remove(c.disconnected);
    c.device->RawReceived.Remove(c.raw);
    c.device->LineReceived.Remove(c.line);
    c.device->HeartbeatReceived.Remove(c.heartbeat);
}

void ManagerCore::orvo_DeviceDisconnected(OrvoUsbDevice& sender) {
    std::shared_ptr<OrvoUsbDevice> device;
    {
        std::lock_guard lock(devicesLock);
        auto it = std::find_if(connectedDevices.begin(), connectedDevices.end(),
                               [&](const Connection& c) { return c.device.get() == &sender; });
        if (it == connectedDevices.end()) return;
        Unsubscribe(*it);
        device = std::move(it->device);
        connectedDevices.erase(it);
    }
    OnDeviceDisconnected(device);
}

void ManagerCore::Send(std::string_view command) {
    std::string text(command);
    if (text.empty() || text.back() != '\r') text += '\r';
    for (const auto& device : GetConnectedDevices()) device->Send(text);
}

std::vector<std::shared_ptr<OrvoUsbDevice>> ManagerCore::GetConnectedDevices() const {
    std::lock_guard lock(devicesLock);
    std::vector<std::shared_ptr<OrvoUsbDevice>> copy;
    copy.reserve(connectedDevices.size());
    for (const auto& c : connectedDevices) copy.push_back(c.device);
    return copy;
}

std::int32_t ManagerCore::AttachedDevicesCount() const {
    std::lock_guard lock(devicesLock);
    return attachedDevicesCount;
}

std::int32_t ManagerCore::ConnectedDevicesCount() const {
    std::lock_guard lock(devicesLock);
    return static_cast<std::int32_t>(connectedDevices.size());
}

void ManagerCore::Dispose() {
    std::lock_guard lock(devicesLock);
    // Closes the window and waits for its thread, which never takes devicesLock.
    pnpNotificator.reset();
    usbIo.reset();
    ++hotPlugGeneration;  // the hot-plug thread finds itself retired and ends
}

void ManagerCore::Detach() {
    {
        std::lock_guard lock(ownerMutex_);
        owner_ = nullptr;
    }
    std::vector<Connection> connections;
    {
        std::lock_guard lock(devicesLock);
        connections = connectedDevices;
    }
    for (const auto& c : connections) Unsubscribe(c);
}

void ManagerCore::OnDeviceConnected(const std::shared_ptr<OrvoUsbDevice>& device) {
    DeviceChangedEventArgs args{true, device};
    Dispatch(DeviceConnected, args);
}

void ManagerCore::OnDeviceDisconnected(const std::shared_ptr<OrvoUsbDevice>& device) {
    DeviceChangedEventArgs args{false, device};
    Dispatch(DeviceDisconnected, args);
}

void ManagerCore::OnRawReceived(DataReceivedEventArgs& args) { Dispatch(RawReceived, args); }
void ManagerCore::OnLineReceived(DataReceivedEventArgs& args) { Dispatch(LineReceived, args); }
void ManagerCore::OnHeartbeatReceived(HeartbeatReceivedEventArgs& args) { Dispatch(HeartbeatReceived, args); }

void ManagerCore::OnPnPDeviceAttached() {
    EventArgs args;
    Dispatch(PnPDeviceAttached, args);
}

void ManagerCore::OnPnPDeviceDetached() {
    EventArgs args;
    Dispatch(PnPDeviceDetached, args);
}

}  // namespace detail
}  // namespace Zarel
