#pragma once

/// @file
/// Zarel::OrvoUsb, the device manager: the one object a host creates.

#include <zarel/export.hpp>
#include <zarel/event.hpp>
#include <zarel/event_args.hpp>
#include <zarel/orvo_usb_device.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <cstdint>
#include <memory>
#include <string>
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

/// The device manager: finds and connects the attached timing devices, and once
/// started those plugged in later; keeps the list of connected devices; relays every
/// connected device's events; sends commands to all of them.
///
/// A host creates one manager, subscribes to its events, calls Start(), and from then
/// on receives events. The work is done in enumeration passes: Start() runs the first
/// on the calling thread; after every arrival or removal of a device the hot-plug
/// thread runs another. A pass takes a snapshot of the present devices, connects each
/// one that is not connected yet (an OrvoUsbDevice with the next OrvoUsbDevice::Id:
/// 1, 2, 3, ... in connection order, never reused), counts them all as attached, and
/// only then announces the new connections with DeviceConnected. A device leaves the
/// connected list only when its connection has been closed; the manager never closes
/// one itself.
///
/// @par Threads
/// The library runs two kinds of background thread of its own, which never keep the
/// process alive: one reading thread "Read" per connection and one hot-plug thread
/// "PnP Notifications" per started manager. A started manager also has the notification
/// window's thread, which has no name, raises no event and ends with Dispose(). Linux
/// keeps the first 15 characters of a thread name: tools show "PnP Notificatio".
/// | Event | Raised on |
/// |---|---|
/// | DeviceConnected | the thread of the pass: Start()'s caller, or "PnP Notifications" |
/// | DeviceDisconnected | the thread that closed the connection: the device's "Read" when it went away, the host's thread when it called OrvoUsbDevice::Close() |
/// | RawReceived, LineReceived, HeartbeatReceived | the device's "Read" |
/// | PnPDeviceAttached, PnPDeviceDetached | "PnP Notifications" |
///
/// @par Dispatch through a synchronization target
/// An event without handlers is not raised at all. Given a synchronization target
/// (ISynchronizeInvoke), the manager checks its ISynchronizeInvoke::InvokeRequired() on
/// the raising thread: when true, all handlers of that raise run through the target's
/// ISynchronizeInvoke::Invoke(), and the raising thread waits until they have returned;
/// otherwise they run on the raising thread. A reading thread that waits there holds
/// up its own device's data; the hot-plug thread waiting there runs no further pass.
///
/// @par Handlers
/// A handler may call any operation of the manager or of a device, OrvoUsbDevice::Close()
/// and Dispose() included, and may even destroy the manager (see ~OrvoUsb()): the
/// manager holds no lock while host code runs. An exception from a handler ends that
/// raise and reaches the operation that raised it: Start() for the DeviceConnected
/// events of its pass, OrvoUsbDevice::Close() for DeviceDisconnected. On the library's
/// own threads it is dropped, reported to the diagnostic handler
/// (DiagnosticKind::HandlerException with its what(), see SetDiagnosticHandler()), and
/// the thread goes on: a reading thread reads on; the hot-plug thread skips that raise
/// and waits for the next change.
///
/// @par Diagnostics
/// What the manager notices without throwing goes to the process's diagnostic handler
/// (diagnostics.hpp): a handler exception dropped on a library thread, a present device
/// that could not be connected (DiagnosticKind::DeviceRefused, with the reason and the
/// USB status; a device this manager has connected already is not reported), a
/// hot-plug set-up or hot-plug pass that failed (DiagnosticKind::HotPlug), and from
/// the connections failed writes and failing reads. Without a handler only a failed
/// write prints its one line, "Writer->WriteSync failed.", on standard output.
///
/// @par Lifetime
/// The connections are shared: the manager's list and the host (through event
/// arguments and GetConnectedDevices()) hold `std::shared_ptr`s to them. Dispose()
/// and destruction close no device: a connection the host still holds keeps reading
/// and raising its own events. To end everything, Shutdown() (Dispose(), close every
/// device, wait for their reading threads), then destroy the manager; with a
/// SynchronizationQueue, pump it until it is idle first.
///
/// All operations are safe from any thread.
///
/// @code
/// Zarel::OrvoUsb manager;
/// manager.LineReceived.Add([](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
///     std::printf("device %d: %s\n", e.Device->Id, e.Data.c_str());  // on the device's "Read"
/// });
/// manager.Start();
/// manager.Send("STATUS");
/// @endcode
class ORVOUSB_EXPORT OrvoUsb {
    std::shared_ptr<detail::ManagerCore> core_;  // first: the event references below point into it

public:
    /// A manager without synchronization target: every event runs its handlers on the
    /// thread that raises it. Nothing starts until Start().
    OrvoUsb();
    /// A manager whose events are dispatched through `synchronizeInvoke` (see the class
    /// description). Null behaves like OrvoUsb().
    /// @param synchronizeInvoke not owned; it must outlive the manager and stay usable
    ///        until the connections' reading threads no longer raise (close the devices
    ///        and let the target run what was handed to it before destroying it).
    explicit OrvoUsb(ISynchronizeInvoke* synchronizeInvoke);
    /// Ends the manager for good: from the moment destruction begins no handler of this
    /// manager starts (a raise still queued in a synchronization target calls nothing
    /// when it runs), then it runs Dispose(), leaves the connections, and waits until no
    /// handler of this manager runs on another thread. When it returns no library
    /// thread touches the manager or its events.
    ///
    /// A handler may destroy its own manager, on any thread and through a
    /// synchronization target too: destruction does not wait for the raises of its own
    /// thread, the rest of that raise's handlers are not called, and the handler must
    /// not use its sender afterwards. Since it waits for handlers on other threads, do
    /// not destroy the manager while holding a lock that a handler takes.
    ///
    /// Closes no device: connected devices stay open and keep reading, with none of
    /// this manager's relays; close them first if they should stop.
    ~OrvoUsb();
    OrvoUsb(const OrvoUsb&) = delete;
    OrvoUsb& operator=(const OrvoUsb&) = delete;

    /// Starts the manager: on the first call, and on the first after a Dispose(), sets
    /// up hot-plug notification (with its thread "PnP Notifications") and runs an
    /// enumeration pass on the calling thread, which connects every attached device that
    /// is not connected yet and then raises DeviceConnected for each, on this thread,
    /// before Start() returns. Any other call does nothing.
    ///
    /// A device that cannot be connected (for example one that another connection, in
    /// this process or another, already holds) is counted in AttachedDevicesCount() and
    /// not connected; that is not a failure of Start().
    ///
    /// @throws OrvoUsbException "CPnPNotificator.Initialize failed" when the notification
    ///         window's thread did not start or report back within 10 s;
    ///         "CPnPNotificator.EnableDeviceNotifcation failed." when the window could
    ///         not be registered for device notifications, as when another started
    ///         manager of this process holds it; both before any pass.
    /// @throws OrvoUsbException "Unable to create device list. CreateDeviceList returned
    ///         NULL." when the pass cannot take its snapshot: nothing is connected.
    /// @throws OrvoUsbException at the process's first USB operation, when the USB
    ///         backend cannot be chosen (see SelectUsbBackend()).
    /// @throws anything a DeviceConnected handler throws; devices of the pass that were
    ///         not yet announced stay connected without their DeviceConnected.
    ///
    /// After any of these the manager counts as started: Start() does nothing more
    /// until Dispose(). A hot-plug set-up that fails is also reported as a
    /// DiagnosticKind::HotPlug diagnostic.
    ///
    /// A DeviceConnected handler may destroy the manager: the pass then announces
    /// nothing more and Start() returns normally; the caller must not use the manager
    /// afterwards.
    void Start();

    /// Sends `command` to every connected device, one after the other in list order,
    /// with a carriage return ("\r") appended unless it ends with one (an empty command
    /// sends a lone carriage return).
    ///
    /// Each device's write blocks for up to 500 ms. A device that fails to take it is
    /// reported as a DiagnosticKind::WriteFailed diagnostic (without a diagnostic
    /// handler: the line "Writer->WriteSync failed." on standard output) and the others
    /// still get the command. Never throws; reports nothing to the caller.
    void Send(std::string_view command);

    /// The bytes that Send() writes for `command`: the command with a carriage return
    /// appended unless it ends with one. For a caller that writes to one device with
    /// OrvoUsbDevice::Send(), which adds nothing.
    static std::string CommandLine(std::string_view command);

    /// A copy of the list of connected devices, in connection order. Changing it does
    /// not change the manager's list; later changes of the manager's list do not show
    /// in it. Waits for a running pass.
    std::vector<std::shared_ptr<OrvoUsbDevice>> GetConnectedDevices() const;
    /// The number of devices that the last complete pass found attached: every present
    /// device that opens, connected or not. 0 before the first pass. Waits for a running
    /// pass.
    std::int32_t AttachedDevicesCount() const;
    /// The number of connected devices. Waits for a running pass.
    std::int32_t ConnectedDevicesCount() const;

    /// Releases hot-plug notification and the probe handle; waits for a running pass
    /// first. From then on no pass runs and no hot-plug event begins until the next
    /// Start(). A PnPDeviceAttached or PnPDeviceDetached handler already running is not
    /// waited for and may finish after Dispose() has returned (it may be waiting for the
    /// disposing thread, as a synchronous Invoke to it does); the rest of its raise is not
    /// called. DeviceConnected events of a pass that had already connected its devices
    /// are still raised. To wait for every handler, destroy the manager.
    ///
    /// Closes no device: connected devices stay in the list, keep reading, and their
    /// events are still relayed; Send(), GetConnectedDevices() and the counts go on
    /// working. A second Dispose(), or one before Start(), does nothing. Safe from a
    /// handler.
    void Dispose();

    /// Ends everything: Dispose(), then closes every connected device (each raising its
    /// DeviceDisconnected on this thread), then waits until their reading threads have
    /// ended, so that no data event of them runs any more. The manager stays usable; a
    /// later Start() starts again. The same call, named alike, exists in the C interface
    /// (orvo_manager_shutdown()), in Python (Manager.shutdown()) and in .NET
    /// (OrvoUsb.Shutdown()).
    ///
    /// It does not wait for the reading threads when called from a handler on a library
    /// thread, nor on the synchronization target's thread (InvokeRequired() false there):
    /// a reading thread may be waiting for that very thread. The devices are closed all
    /// the same; pump the target until it is idle afterwards.
    /// @throws the first exception a DeviceDisconnected handler threw; every device is
    ///         closed all the same.
    void Shutdown();

    /// A device of the timing devices' interface class arrived: raised on the hot-plug
    /// thread "PnP Notifications" after the pass that followed the arrival (and after
    /// that pass's DeviceConnected events). Several arrivals close together may be
    /// answered by one pass and one event. Not raised once Dispose() has returned.
    Event<OrvoUsb, EventArgs>& PnPDeviceAttached;
    /// A device of the interface class was removed: raised on the hot-plug thread after
    /// the pass that followed the removal, which brings AttachedDevicesCount() up to
    /// date. The removed device's own DeviceDisconnected comes from its connection,
    /// independently of this event. Not raised once Dispose() has returned.
    Event<OrvoUsb, EventArgs>& PnPDeviceDetached;
    /// A device was connected: raised once for every device a pass connected, after the
    /// pass has probed every device, in connection order, on the thread of the pass
    /// (Start()'s caller or "PnP Notifications"). `Connected` is true and `Device` the
    /// new connection, already in GetConnectedDevices(). A device's first data events
    /// may come before its DeviceConnected.
    Event<OrvoUsb, DeviceChangedEventArgs>& DeviceConnected;
    /// A connected device's connection was closed: raised once per connection, after it
    /// has left the connected list, on the thread that closed it (its reading thread
    /// when the device went away, the host's thread in OrvoUsbDevice::Close()).
    /// `Connected` is false and `Device` the closed connection. A device plugged in
    /// again becomes a new connection with a new Id.
    Event<OrvoUsb, DeviceChangedEventArgs>& DeviceDisconnected;
    /// Every connected device's OrvoUsbDevice::RawReceived, raised again on that device's
    /// reading thread "Read" with the same arguments object; the sender is the manager.
    Event<OrvoUsb, DataReceivedEventArgs>& RawReceived;
    /// Every connected device's OrvoUsbDevice::LineReceived, raised again on that device's
    /// reading thread "Read" with the same arguments object; the sender is the manager.
    Event<OrvoUsb, DataReceivedEventArgs>& LineReceived;
    /// Every connected device's OrvoUsbDevice::HeartbeatReceived, raised again on that
    /// device's reading thread "Read" with the same arguments object; the sender is the
    /// manager.
    Event<OrvoUsb, HeartbeatReceivedEventArgs>& HeartbeatReceived;
};

}  // namespace Zarel
