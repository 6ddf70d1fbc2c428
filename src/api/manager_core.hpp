#pragma once

#include <zarel/orvo_usb.hpp>
#include <zarel/usbio.hpp>

#include "api/raise_gate.hpp"
#include "pnp/pnp_handler.hpp"
#include "pnp/pnp_notificator.hpp"

#include <zarel/diagnostics.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zarel::detail {

using pnp::CPnPNotificator;
using pnp::PnPHandler;

// The state of a device manager, shared by the host's OrvoUsb object and the library
// threads that serve it (reading threads' relays, the hot-plug thread). The OrvoUsb
// object may go away first: Destroy() refuses every later raise and waits for those
// running on other threads, so no handler sees a freed sender.
class ManagerCore : public ManagerEvents, public std::enable_shared_from_this<ManagerCore> {
public:
    ManagerCore(OrvoUsb& owner, ISynchronizeInvoke* synchronizeInvoke);
    ~ManagerCore();

    void Start();
    // One enumeration pass with its DeviceConnected events.
    void QueryDevices();
    void Send(std::string_view command);
    std::vector<std::shared_ptr<OrvoUsbDevice>> GetConnectedDevices() const;
    std::int32_t AttachedDevicesCount() const;
    std::int32_t ConnectedDevicesCount() const;
    void Dispose();
    // Dispose, close every connected device, wait for their reading threads.
    void Shutdown();
    // The host's OrvoUsb is being destroyed: Dispose, no raise from now on, and none
    // still running on another thread when this returns.
    void Destroy();

private:
    // One connected device with the manager's four subscriptions on it.
    struct Connection {
        std::shared_ptr<OrvoUsbDevice> device;
        EventToken disconnected, raw, line, heartbeat;
    };

    using Devices = std::vector<std::shared_ptr<OrvoUsbDevice>>;

    // Diagnostics noticed under devicesLock, reported once it is released: the host's
    // diagnostic handler may call into the manager.
    struct Notes {
        struct Note {
            DiagnosticKind kind;
            std::string message;
            std::optional<UsbioStatus> status;
        };
        std::vector<Note> notes;
        void Add(DiagnosticKind kind, std::string message, std::optional<UsbioStatus> status = std::nullopt);
        void Report() const;
    };

    // The pass without its announcements: the devices it connected, or nothing when it
    // did not run (not started; with a hot-plug generation, that set-up is retired).
    std::optional<Devices> RunPass(std::optional<std::uint64_t> hotPlugGeneration, Notes& notes);
    void Announce(const Devices& connected);
    void NoteRefused(Notes& notes, const UsbDeviceInfo& probed, const char* reason,
                     std::optional<UsbioStatus> status) const;

    void InitializePnPNotifications(Notes& notes);
    static void OnPnPThread(std::weak_ptr<ManagerCore> weakCore, std::shared_ptr<PnPHandler> handler,
                            std::uint64_t generation);
    // A pass for a taken signal, then its hot-plug event; false once this thread's
    // set-up is no longer current.
    bool FollowUp(std::uint64_t generation, bool arrival);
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
    void OnPnPDeviceAttached(std::uint64_t hotPlugGeneration);
    void OnPnPDeviceDetached(std::uint64_t hotPlugGeneration);

    // The dispatch rule: nobody subscribed, nothing is called (not even the target);
    // otherwise the whole list runs through the target's Invoke when it requires it.
    // The gate is asked where the handlers run, just before they do.
    template <class Args>
    void Dispatch(const Event<OrvoUsb, Args>& event, Args& args,
                  std::optional<std::uint64_t> hotPlugGeneration = std::nullopt);

    ISynchronizeInvoke* const synchronizeInvoke;
    OrvoUsb& owner_;  // valid while gate_ admits a raise
    RaiseGate gate_;

    mutable std::mutex devicesLock;
    std::unique_ptr<CUsbIo> usbIo;  // the probe handle; present while started
    DeviceListHandle deviceList;    // only while a pass runs
    std::unique_ptr<CPnPNotificator> pnpNotificator;
    // Shared with the hot-plug thread that waits on it and the window thread that calls it.
    std::shared_ptr<PnPHandler> pnpHandler;
    std::vector<Connection> connectedDevices;
    std::int32_t attachedDevicesCount = 0;
    std::int32_t deviceSequentialId = 1;
};

}  // namespace Zarel::detail
