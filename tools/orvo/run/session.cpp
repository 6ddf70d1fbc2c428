/*
 * Sets up, runs and tears down the bus that a subcommand works on, real or simulated, and connects
 * the manager's events to a printer. The constructor checks a replay script, picks the bus and
 * builds the virtual devices and the manager, but nothing runs until Start. Handlers belong
 * between the two, since Start already connects devices. The destructor silences the virtual
 * devices before it disposes of the manager. The free functions turn devices and events into text
 * or records, and work out why no device could be connected.
 */
#include "run/session.hpp"

#include "run/clock_view.hpp"
#include "format/event_format.hpp"
#include "run/hints.hpp"
#include "format/udev_rule.hpp"

#include <zarel/usb_backend.hpp>
#include <zarel/usbio.hpp>

#include <array>
#include <cstdio>
#include <ostream>

namespace orvo {

namespace {

// A real bus never lists this many timing devices; the bound only guards the probe.
constexpr int MaxProbedIndexes = 256;

// What the permission probe found. The count may exceed the number of ids, since equal ids are
// listed once and unknown ones not at all.
struct DeniedDevices {
    int count = 0;
    std::string ids;  // "16d0:0f1e,..." as far as known
};

// Keeps the list free of repeats: two refused devices that are both 16d0:0f1e raise the count to 2
// but appear as one id.
std::string AddId(std::string ids, const Zarel::UsbId& usbId) {
    const std::string id = UsbIdText(usbId);
    if (ids.find(id) != std::string::npos) return ids;
    return ids.empty() ? id : ids + "," + id;
}

// Opens every listed device as the manager's pass does and counts those refused
// for lack of permission.
DeniedDevices FindDeniedDevices() {
    using namespace Zarel;
    DeniedDevices denied;
    DeviceListHandle list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    // Without a list the count stays 0, so ExplainMissingDevices goes on to its other
    // explanations.
    if (!list) return denied;
    // One probe serves for every index, and it is closed after each try so that no device stays
    // open because of this check.
    CUsbIo probe;
    for (int index = 0; index < MaxProbedIndexes; ++index) {
        const UsbioStatus status = probe.Open(index, list, OrvoDeviceInterfaceGuid, true);
        // This status marks the end of the list. Other failures, such as a device in use, are
        // passed over and the search goes on.
        if (status == UsbioStatusCode::NoSuchDeviceInstance) break;
        if (status == UsbioStatusCode::AccessDenied) {
            ++denied.count;
            const UsbDeviceInfo info = probe.DeviceInfo();
            // A refused open may leave the device's ids unknown, shown by vendor 0. The device is
            // counted all the same.
            if (info.VendorId != 0) denied.ids = AddId(denied.ids, {info.VendorId, info.ProductId});
        }
        probe.Close();
    }
    CUsbIo::DestroyDeviceList(list);
    // No refused device told its ids, so the hint names those of the device filter instead.
    if (denied.ids.empty())
        for (const UsbId& id : UsbDeviceFilter()) denied.ids = AddId(denied.ids, id);
    if (denied.ids.empty()) denied.ids = "vvvv:pppp";  // as lsusb shows it
    return denied;
}

// Hot-plug events carry no device, so the record has only its kind and the other fields keep their
// defaults.
EventRecord HotPlugRecord(EventKind kind) {
    EventRecord record;
    record.kind = kind;
    return record;
}

}  // namespace

// The script is opened and checked before the backend is chosen, so a faulty script or a Ctrl-C
// leaves the process's choice of bus untouched.
Session::Session(const BusOptions& options, int stopFd)
    : simulated_(options.Simulated()), replayReadsStdin_(options.replayPath == "-") {
    std::optional<ReplaySource> script;
    if (!options.replayPath.empty()) {
        script.emplace(options.replayPath);
        // A file is checked whole first, so a faulty one plays nothing; a stream is
        // played as it comes.
        if (script->Rewindable()) {
            if (!CheckReplayScript(*script, stopFd)) throw RunInterrupted{};
            script->Rewind();
        }
    }
    // The backend is switched before the virtual devices and the manager are made, as both are to
    // work on the simulated bus.
    if (simulated_) Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
    // Plugged before Start, so that Start's pass connects them.
    if (options.simulate > 0) heartbeats_ = std::make_unique<HeartbeatDevices>(options.simulate, options.clock);
    if (script) replay_ = std::make_unique<ReplayPlayer>(std::move(*script));
    manager_ = std::make_unique<Zarel::OrvoUsb>();
}

// The resets are explicit because members end in reverse order of declaration, which would destroy
// the manager before the virtual devices.
Session::~Session() {
    // Virtual devices first, so that nothing new is queued while the rest goes.
    replay_.reset();
    heartbeats_.reset();
    manager_->Dispose();
    // Devices are shared pointers that others may still hold, so each one is closed here and not
    // left to its last owner.
    for (const auto& device : manager_->GetConnectedDevices()) device->Close();
}

// The manager goes first, so the virtual devices are already connected when they begin to play.
// Subscribe before this call, or the first connection events go unheard.
void Session::Start() {
    manager_->Start();
    if (heartbeats_) heartbeats_->Start();
    if (replay_) replay_->Start();
}

std::optional<std::string> Session::ReplayDevicePath() const {
    if (!replay_) return std::nullopt;
    return replay_->DevicePath();
}

bool Session::ReplayFailure() const { return replay_ && replay_->Failed(); }

// Without a replay the caller gets a fresh flag that stays false, so it can read the result
// without testing for null.
std::shared_ptr<const std::atomic<bool>> Session::ReplayUnplugged() const {
    return replay_ ? replay_->UnpluggedFlag() : std::make_shared<const std::atomic<bool>>(false);
}

// Looks only among the devices connected at this moment; null means that none of them has the id.
std::shared_ptr<Zarel::OrvoUsbDevice> Session::FindDevice(int id) const {
    for (auto& device : manager_->GetConnectedDevices())
        if (device->Id == id) return device;
    return nullptr;
}

std::shared_ptr<Zarel::OrvoUsbDevice> Session::FindDeviceByPath(const std::string& path) const {
    for (auto& device : manager_->GetConnectedDevices())
        if (device->Info().Path == path) return device;
    return nullptr;
}

// Path and serial number are added only when known, so a device with neither gives just its ids.
std::string DeviceSummary(const Zarel::OrvoUsbDevice& device) {
    const Zarel::UsbDeviceInfo& info = device.Info();
    // Two ids of four hex digits, the colon and the ending null take 10 of the 16 characters.
    std::array<char, 16> ids{};
    std::snprintf(ids.data(), ids.size(), "%04x:%04x", info.VendorId, info.ProductId);
    std::string summary = ids.data();
    if (!info.Path.empty()) summary += " " + info.Path;
    if (!info.SerialNumber.empty()) summary += " serial " + info.SerialNumber;
    return summary;
}

// An event without a device gets id 0.
int DeviceId(const std::shared_ptr<Zarel::OrvoUsbDevice>& device) { return device ? device->Id : 0; }

// False means that nothing was printed, because the bus is simulated or a device is connected. The
// caller may then print a message of its own, as RunSend does.
bool ExplainMissingDevices(const Session& session, std::ostream& err) {
    const auto& manager = session.Manager();
    if (session.Simulated() || manager.ConnectedDevicesCount() > 0) return false;
    // Only the libusb backend is probed; with any other one the count stays 0 and the permission
    // hint is never given.
    const DeniedDevices denied =
        Zarel::ActiveUsbBackend() == Zarel::UsbBackendKind::Libusb ? FindDeniedDevices() : DeniedDevices{};
    // Permission is looked at first, so a refused device is explained that way even when the
    // manager also counts it as attached.
    if (denied.count > 0)
        err << "orvo: " << PermissionHint(denied.count, denied.ids, ORVO_INSTALLED_UDEV_RULE) << '\n';
    else if (manager.AttachedDevicesCount() > 0)
        err << "orvo: " << InUseHint(manager.AttachedDevicesCount()) << '\n';
    else
        err << "orvo: " << NoDeviceHint() << '\n';
    return true;
}

// The handlers hold their own copies of the printer and the selected values, since they outlive
// this call and the selection passed to it.
void SubscribePrinter(Zarel::OrvoUsb& manager, const std::shared_ptr<EventPrinter>& printer,
                      const EventSelection& selection) {
    using namespace Zarel;
    // Without onlyDevice every event passes, even one with no device. With it, an event with no
    // device counts as id 0.
    const auto wanted = [only = selection.onlyDevice](const std::shared_ptr<OrvoUsbDevice>& device) {
        return !only || DeviceId(device) == *only;
    };
    // Builds the record for each event that concerns a device. Only lines and heartbeats pass a
    // read time, so only they can carry a clock reading.
    auto print = [printer, clock = selection.clock](EventKind kind, const std::shared_ptr<OrvoUsbDevice>& device,
                                                    std::string text, std::string detail = {},
                                                    std::optional<std::chrono::steady_clock::time_point> readTime = {}) {
        EventRecord record;
        record.kind = kind;
        record.id = DeviceId(device);
        record.text = std::move(text);
        record.detail = std::move(detail);
        // The identity goes out with the connection only; later events of the device refer to it
        // by id.
        if (kind == EventKind::DeviceConnected && device) record.identity = IdentityOf(*device);
        if (clock && readTime) {
            // Set even when the event has no device, so the record still says that a clock was
            // asked for while its reading stays empty.
            record.withClock = true;
            if (device) record.clock = ClockAt(*device, *readTime);
        }
        printer->Print(std::move(record));
    };

    // Before the printer's handlers, so that the estimate starts with the connection.
    if (selection.clock)
        manager.DeviceConnected.Add([=](OrvoUsb&, DeviceChangedEventArgs& e) {
            if (e.Device && wanted(e.Device)) e.Device->StartClockEstimate();
        });

    if (selection.devices) {
        manager.DeviceConnected.Add([=](OrvoUsb&, DeviceChangedEventArgs& e) {
            if (wanted(e.Device))
                print(EventKind::DeviceConnected, e.Device, {}, e.Device ? DeviceSummary(*e.Device) : std::string());
        });
        manager.DeviceDisconnected.Add([=](OrvoUsb&, DeviceChangedEventArgs& e) {
            if (wanted(e.Device)) print(EventKind::DeviceDisconnected, e.Device, {});
        });
    }
    if (selection.raw)
        manager.RawReceived.Add([=](OrvoUsb&, DataReceivedEventArgs& e) {
            if (wanted(e.Device)) print(EventKind::RawReceived, e.Device, e.Data);
        });
    if (selection.lines)
        manager.LineReceived.Add([=](OrvoUsb&, DataReceivedEventArgs& e) {
            if (wanted(e.Device)) print(EventKind::LineReceived, e.Device, e.Data, {}, e.ReadTime);
        });
    if (selection.heartbeats)
        manager.HeartbeatReceived.Add([=](OrvoUsb&, HeartbeatReceivedEventArgs& e) {
            if (wanted(e.Device)) print(EventKind::HeartbeatReceived, e.Device, e.Time, {}, e.ReadTime);
        });
    // A hot-plug event does not say which device it is about, so it cannot be matched to
    // onlyDevice and is left out when one is chosen.
    if (selection.pnp && !selection.onlyDevice) {
        manager.PnPDeviceAttached.Add([printer](OrvoUsb&, EventArgs&) {
            printer->Print(HotPlugRecord(EventKind::PnPDeviceAttached));
        });
        manager.PnPDeviceDetached.Add([printer](OrvoUsb&, EventArgs&) {
            printer->Print(HotPlugRecord(EventKind::PnPDeviceDetached));
        });
    }
}

}  // namespace orvo
