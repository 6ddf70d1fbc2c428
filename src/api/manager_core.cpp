#include "api/manager_core.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include "api/connection_core.hpp"
#include "base/device_wire.hpp"
#include "base/diagnostics.hpp"
#include "base/forced_unwind.hpp"
#include "platform/threads.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <string>

namespace Zarel {

template <>
struct detail::EventAccess<OrvoUsb> {
    template <class Args>
    static auto Snapshot(const Event<OrvoUsb, Args>& event) {
        return event.Snapshot();
    }
    // Calls the handlers in order while `admits()` holds: a handler that destroys the
    // manager ends the raise, so no later handler gets a freed sender.
    template <class List, class Args, class Admits>
    static void CallWhile(const List& subscribers, OrvoUsb& sender, Args& args, Admits&& admits) {
        for (const auto& entry : subscribers) {
            if (!admits()) return;
            entry.handler(sender, args);
        }
    }
};

namespace detail {

namespace S = UsbioStatusCode;

ManagerCore::ManagerCore(OrvoUsb& owner, ISynchronizeInvoke* target) : synchronizeInvoke(target), owner_(owner) {}

ManagerCore::~ManagerCore() = default;

template <class Args>
void ManagerCore::Dispatch(const Event<OrvoUsb, Args>& event, Args& args,
                           std::optional<std::uint64_t> hotPlugGeneration) {
    auto subscribers = EventAccess<OrvoUsb>::Snapshot(event);
    if (subscribers->empty() || !gate_.IsOpen()) return;
    // Runs where the handlers run: on this thread, or on the target's inside Invoke,
    // possibly after the manager has gone; the gate then refuses.
    auto run = [&] {
        const RaiseGate::Pass pass = gate_.Enter(hotPlugGeneration);
        if (!pass) return;
        EventAccess<OrvoUsb>::CallWhile(*subscribers, owner_, args, [&] { return gate_.StillAdmits(pass); });
    };
    if (synchronizeInvoke && synchronizeInvoke->InvokeRequired()) {
        // Held by reference: the std::function stores it in place, with no allocation.
        synchronizeInvoke->Invoke(std::function<void()>(std::ref(run)));
        return;
    }
    run();
}

void ManagerCore::Notes::Add(DiagnosticKind kind, std::string message, std::optional<UsbioStatus> status) {
    notes.push_back({kind, std::move(message), status});
}

void ManagerCore::Notes::Report() const {
    for (const auto& note : notes) ReportDiagnostic(note.kind, note.message, 0, note.status);
}

void ManagerCore::Start() {
    Notes notes;
    try {
        std::lock_guard lock(devicesLock);
        if (usbIo) return;
        usbIo = std::make_unique<CUsbIo>();
        InitializePnPNotifications(notes);
    } catch (const OrvoUsbException& e) {
        // devicesLock is released by now.
        ReportDiagnostic(DiagnosticKind::HotPlug, std::string("Hot-plug notification could not be set up: ") + e.what());
        throw;
    }
    notes.Report();
    QueryDevices();
}

void ManagerCore::CreateDeviceList() {
    if (deviceList) DestroyDeviceList();
    deviceList = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    if (!deviceList)
        throw OrvoUsbException("Unable to create device list. CreateDeviceList returned NULL.",
                               OrvoUsbErrorCode::DeviceList);
}

void ManagerCore::DestroyDeviceList() { CUsbIo::DestroyDeviceList(deviceList); }

void ManagerCore::QueryDevices() {
    Notes notes;
    auto connected = RunPass(std::nullopt, notes);
    notes.Report();
    if (connected) Announce(*connected);
}

std::optional<ManagerCore::Devices> ManagerCore::RunPass(std::optional<std::uint64_t> generation, Notes& notes) {
    Devices connected;
    std::lock_guard lock(devicesLock);
    if (!usbIo || (generation && !gate_.IsCurrentHotPlug(*generation))) return std::nullopt;
    attachedDevicesCount = 0;
    CreateDeviceList();
    const bool reporting = HasDiagnosticHandler();
    for (int index = 0;; ++index) {
        const UsbioStatus status = usbIo->Open(index, deviceList, OrvoDeviceInterfaceGuid, true);
        if (status == S::NoSuchDeviceInstance) break;
        const UsbDeviceInfo probed = reporting && status == S::Success ? usbIo->DeviceInfo() : UsbDeviceInfo{};
        usbIo->Close();
        if (status != S::Success) continue;  // not openable now: not attached, try the next index
        ++attachedDevicesCount;
        bool listed = false;
        auto undo = [&] {
            if (!listed) return;
            Unsubscribe(connectedDevices.back());
            connectedDevices.pop_back();
        };
        try {
            // Numbered, listed and subscribed before its reading thread starts, so
            // nothing the device sends and no early disconnection goes unrelayed.
            auto attempt = ConnectionFactory::TryCreate(index, deviceList, OrvoDeviceInterfaceGuid,
                                                        [&](const std::shared_ptr<OrvoUsbDevice>& device) {
                                                            device->Id = deviceSequentialId;
                                                            Subscribe(device);
                                                            listed = true;
                                                        });
            if (attempt.device) {
                connected.push_back(std::move(attempt.device));
                ++deviceSequentialId;
            } else if (reporting) {
                // A failed step, already connected elsewhere or not openable: counted, not
                // connected. No exception for it: this happens to every connected device in
                // every pass.
                NoteRefused(notes, probed, attempt.failure.message, attempt.failure.status);
            }
        } catch (const OrvoUsbException& e) {
            // Already connected elsewhere, or not openable: counted, not connected.
            undo();
            if (reporting)
                NoteRefused(notes, probed, e.what(),
                            e.Code() == OrvoUsbErrorCode::UsbStatus ? std::optional(e.Status()) : std::nullopt);
        } catch (const std::exception& e) {
            undo();
            if (reporting) NoteRefused(notes, probed, e.what(), std::nullopt);
        } catch (...) {
            undo();
            if (IsForcedUnwind()) throw;
        }
    }
    DestroyDeviceList();
    return connected;
}

// Runs under devicesLock. A device that this manager has connected already is refused
// in every pass; that is expected and not reported.
void ManagerCore::NoteRefused(Notes& notes, const UsbDeviceInfo& probed, const char* reason,
                              std::optional<UsbioStatus> status) const {
    const bool ours = std::any_of(connectedDevices.begin(), connectedDevices.end(), [&](const Connection& c) {
        return !probed.Path.empty() && c.device->Info().Path == probed.Path;
    });
    if (ours) return;
    std::string message = "The device " + (probed.Path.empty() ? std::string("?") : probed.Path) +
                                " was not connected: " + reason;
    notes.Add(DiagnosticKind::DeviceRefused, std::move(message), status);
}

void ManagerCore::Announce(const Devices& connected) {
    for (const auto& device : connected) {
        if (!gate_.IsOpen()) return;  // a handler destroyed the manager
        OnDeviceConnected(device);
    }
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
    const std::string text = wire::CommandLine(command);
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
    {
        std::lock_guard lock(devicesLock);
        // Closes the window and waits for its thread, which never takes devicesLock.
        pnpNotificator.reset();
        usbIo.reset();
        // From here on no hot-plug event begins; the hot-plug thread finds itself retired
        // and ends. A handler already running is not waited for: it may be waiting for
        // this very thread (a synchronous Invoke to it), and would never return.
        gate_.RetireHotPlug();
    }
}

void ManagerCore::Shutdown() {
    Dispose();  // no pass from here on, so the list only shrinks
    const auto devices = GetConnectedDevices();
    std::exception_ptr failure;  // a DeviceDisconnected handler's; the other devices close all the same
    for (const auto& device : devices) {
        try {
            device->Close();
        } catch (...) {
            if (IsForcedUnwind()) throw;
            if (!failure) failure = std::current_exception();
        }
    }
    // The reading threads may be waiting for this thread: a library thread's own handler
    // (another reading thread may be shutting down too), or the synchronization target's
    // thread, where a reading thread waits to run its handlers. Those do not wait.
    const bool targetThread = synchronizeInvoke && !synchronizeInvoke->InvokeRequired();
    if (!platform::OnDetachedLibraryThread() && !targetThread)
        for (const auto& device : devices) ConnectionFactory::Core(*device).WaitUntilReadingEnded();
    if (failure) std::rethrow_exception(failure);
}

void ManagerCore::Destroy() {
    // No raise from now on, and none still runs elsewhere; then no relay starts any more.
    // In this order a chunk's events stop all at once: relays taken off one kind after
    // another, while reading threads go on, could relay a line without its raw chunk.
    gate_.Close();
    std::vector<Connection> connections;
    {
        std::lock_guard lock(devicesLock);
        connections = connectedDevices;
    }
    for (const auto& c : connections) Unsubscribe(c);
    Dispose();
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

void ManagerCore::OnPnPDeviceAttached(std::uint64_t hotPlugGeneration) {
    EventArgs args;
    Dispatch(PnPDeviceAttached, args, hotPlugGeneration);
}

void ManagerCore::OnPnPDeviceDetached(std::uint64_t hotPlugGeneration) {
    EventArgs args;
    Dispatch(PnPDeviceDetached, args, hotPlugGeneration);
}

}  // namespace detail
}  // namespace Zarel
