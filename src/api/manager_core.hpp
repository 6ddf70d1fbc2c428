#pragma once

#include <zarel/orvo_usb.hpp>
#include <zarel/usbio.hpp>

#include "pnp/pnp_handler.hpp"
#include "pnp/pnp_notificator.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Zarel::detail {

// The state of a device manager, shared by the host's OrvoUsb object and the library
// threads that serve it (reading threads' relays, the hot-plug thread). The OrvoUsb
// object may go away first: Detach() then turns every later raise into nothing.
class ManagerCore : public ManagerEvents, public std::enable_shared_from_this<ManagerCore> {
public:
    ManagerCore(OrvoUsb& owner, ISynchronizeInvoke* synchronizeInvoke);
    ~ManagerCore();

    void Start();
    // One enumeration pass. With a hot-plug generation, runs only while that hot-plug
    // set-up is still the current one. False when it did nothing (disposed, or stale).
    bool QueryDevices(std::optional<std::uint64_t> hotPlugGeneration = std::nullopt);
    void Send(std::string_view command);
    std::vector<std::shared_ptr<OrvoUsbDevice>> GetConnectedDevices() const;
    std::int32_t AttachedDevicesCount() const;
    std::int32_t ConnectedDevicesCount() const;
    void Dispose();
    // The host's OrvoUsb is being destroyed.
    void Detach();

    void OnPnPDeviceAttached();
    void OnPnPDeviceDetached();

private:
    // One connected device with the manager's four subscriptions on it.
    struct Connection {
        std::shared_ptr<OrvoUsbDevice> device;
        EventToken disconnected, raw, line, heartbeat;
    };

    void InitializePnPNotifications();
    static void OnPnPThread(std::weak_ptr<ManagerCore> weakCore, std::shared_ptr<PnPHandler> handler,
                            std::uint64_t generation);
    // A pass for a taken signal, then its hot-plug event; false once this thread's
    // set-up is no longer current.
    bool FollowUp(std::uint64_t generation, bool arrival);
    bool IsCurrentHotPlug(std::uint64_t generation) const;
    void CreateDeviceList();
    void DestroyDeviceList();
    void Subscribe(const std::shared_ptr<OrvoUsbDevice>& device);
    static void Unsubscribe(const Connection& connection);
    void orvo_DeviceDisconnected(OrvoUsbDevice& sender);

    void OnDeviceConnected(const std::shared_ptr<OrvoUsbDevice>& device);
    void OnDeviceDisconnected(const std::shared_ptr<OrvoUsbDevice>& device);
    void OnRawReceived(DataReceivedEventArgs& args);
    void OnLineReceived(DataReceivedEventArgs& args);
    void OnHeartbeatReceived(HeartbeatReceivedEventArgs& args);

    // The dispatch rule: nobody subscribed, nothing is called (not even the target);
    // otherwise the whole list runs through the target's Invoke when it requires it.
    template <class Args>
    void Dispatch(const Event<OrvoUsb, Args>& event, Args& args);

    ISynchronizeInvoke* const synchronizeInvoke;

    mutable std::mutex ownerMutex_;
    OrvoUsb* owner_;  // null once the host's object is gone

    mutable std::mutex devicesLock;
    std::unique_ptr<CUsbIo> usbIo;  // the probe handle; present while started
    DeviceListHandle deviceList;    // only while a pass runs
    std::unique_ptr<CPnPNotificator> pnpNotificator;
    std::shared_ptr<PnPHandler> pnpHandler;  // shared with the hot-plug thread that waits on it
    std::uint64_t hotPlugGeneration = 0;      // a new one per Start; Dispose retires it
    std::vector<Connection> connectedDevices;
    std::int32_t attachedDevicesCount = 0;
    std::int32_t deviceSequentialId = 1;
};

}  // namespace Zarel::detail
