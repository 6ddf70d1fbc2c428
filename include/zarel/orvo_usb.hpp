#pragma once

#include <zarel/event.hpp>
#include <zarel/event_args.hpp>
#include <zarel/orvo_usb_device.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace Zarel {

class OrvoUsb;

namespace detail {
class ManagerCore;

// The manager's events. They live with the manager's shared core, so that a library
// thread still raising one never reaches freed memory, whatever the host does.
struct ManagerEvents {
    Event<OrvoUsb, EventArgs> PnPDeviceAttached;
    Event<OrvoUsb, EventArgs> PnPDeviceDetached;
    Event<OrvoUsb, DeviceChangedEventArgs> DeviceConnected;
    Event<OrvoUsb, DeviceChangedEventArgs> DeviceDisconnected;
    Event<OrvoUsb, DataReceivedEventArgs> RawReceived;
    Event<OrvoUsb, DataReceivedEventArgs> LineReceived;
    Event<OrvoUsb, HeartbeatReceivedEventArgs> HeartbeatReceived;
};
}  // namespace detail

// The device manager: finds and connects the attached timing devices (and, once
// started, those plugged in later), relays every connected device's events, and
// sends commands to all of them.
//
// Threads: DeviceConnected is raised by the thread that runs the enumeration pass
// (Start's caller, or the hot-plug thread "PnP Notifications"); the data events by
// each device's reading thread "Read"; DeviceDisconnected by the thread that closed
// the device; the hot-plug events by the hot-plug thread. With a synchronization
// target they run through its Invoke() whenever InvokeRequired() is true.
// Every handler may call any operation of the manager or of a device.
class OrvoUsb {
    std::shared_ptr<detail::ManagerCore> core_;  // first: the event references below point into it

public:
    OrvoUsb();
    // `synchronizeInvoke` may be null; it is not owned and must outlive the manager.
    explicit OrvoUsb(ISynchronizeInvoke* synchronizeInvoke);
    // Runs Dispose(). Does not wait for the library's threads; none of them touches
    // the manager afterwards and no event is raised from then on. A handler already
    // running on another thread must not use its sender once destruction has begun.
    ~OrvoUsb();
    OrvoUsb(const OrvoUsb&) = delete;
    OrvoUsb& operator=(const OrvoUsb&) = delete;

    // On the first call (and the first after a Dispose): sets up hot-plug notification
    // and connects every attached device. Throws OrvoUsbException:
    // "CPnPNotificator.Initialize failed", "CPnPNotificator.EnableDeviceNotifcation failed."
    // or "Unable to create device list. CreateDeviceList returned NULL."; the manager
    // counts as started all the same. Any other call does nothing.
    void Start();

    // Sends `command`, with a carriage return appended unless it ends with one, to
    // every connected device in list order. Reports nothing.
    void Send(std::string_view command);

    // A copy of the connected list, in connection order.
    std::vector<std::shared_ptr<OrvoUsbDevice>> GetConnectedDevices() const;
    // Devices that the last enumeration pass found attached (connected or not).
    std::int32_t AttachedDevicesCount() const;
    std::int32_t ConnectedDevicesCount() const;

    // Releases hot-plug notification and the probe handle. Closes no device: connected
    // devices keep streaming and their events are still relayed.
    void Dispose();

    // Raised on the hot-plug thread after the pass that follows an arrival or a removal.
    Event<OrvoUsb, EventArgs>& PnPDeviceAttached;
    Event<OrvoUsb, EventArgs>& PnPDeviceDetached;
    // Raised once for every device a pass connected, after the pass, in connection order.
    Event<OrvoUsb, DeviceChangedEventArgs>& DeviceConnected;
    // Raised once for every connected device whose connection was closed, on the
    // closing thread, after the device has left the connected list.
    Event<OrvoUsb, DeviceChangedEventArgs>& DeviceDisconnected;
    // Each connected device's events, raised again with the same arguments object on
    // the device's reading thread, the manager as sender.
    Event<OrvoUsb, DataReceivedEventArgs>& RawReceived;
    Event<OrvoUsb, DataReceivedEventArgs>& LineReceived;
    Event<OrvoUsb, HeartbeatReceivedEventArgs>& HeartbeatReceived;
};

}  // namespace Zarel
