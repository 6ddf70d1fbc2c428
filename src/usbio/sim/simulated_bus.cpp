/*
 * Lets a test script virtual devices and plug them into one process-wide simulated bus. Device
 * calls read or change that device's shared state under its mutex, and those that queue input,
 * stall writes or unplug also notify its condition variable, which wakes the waits here. Plugging
 * and unplugging edit the bus's list under the bus mutex, then announce the change once that mutex
 * is released. Where both mutexes are needed, the bus's is taken before the device's.
 */
#include <zarel/simulated_bus.hpp>

#include "usbio/sim/sim_bus_state.hpp"
#include "usbio/sim/sim_device_state.hpp"
#include "usbio/sim/virtual_clock.hpp"

#include <algorithm>
#include <cstdio>

namespace Zarel::Sim {

using Clock = std::chrono::steady_clock;

VirtualDevice::VirtualDevice(Token, std::unique_ptr<Private> p) : p_(std::move(p)) {}
VirtualDevice::~VirtualDevice() = default;

const std::string& VirtualDevice::Path() const { return p_->path; }
const VirtualDeviceOptions& VirtualDevice::Options() const { return p_->options; }

bool VirtualDevice::IsPlugged() const {
    std::lock_guard lock(p_->mutex);
    return p_->plugged;
}

// An empty chunk is queued as an item too, so it counts as input not yet drained.
void VirtualDevice::QueueChunk(std::string bytes) {
    std::lock_guard lock(p_->mutex);
    p_->input.push_back({std::nullopt, std::move(bytes)});
    p_->changed.notify_all();
}

// Statuses share the queue with the chunks, so a status queued between two chunks keeps its place
// between them.
void VirtualDevice::QueueReadStatus(UsbioStatus status) {
    std::lock_guard lock(p_->mutex);
    p_->input.push_back({status, {}});
    p_->changed.notify_all();
}

int VirtualDevice::BlockedReads() const {
    std::lock_guard lock(p_->mutex);
    return p_->blockedReads;
}

bool VirtualDevice::WaitForBlockedRead(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(p_->mutex);
    // The condition variable is notified for other changes too, so the predicate decides; a read
    // that is already blocked returns true at once, a time-out false.
    return p_->changed.wait_for(lock, timeout, [&] { return p_->blockedReads > 0; });
}

bool VirtualDevice::WaitUntilInputDrained(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(p_->mutex);
    // An empty queue says that the items were taken, not that the reader has finished with them.
    return p_->changed.wait_for(lock, timeout, [&] { return p_->input.empty(); });
}

std::vector<std::string> VirtualDevice::Writes() const {
    std::lock_guard lock(p_->mutex);
    return p_->writes;
}

void VirtualDevice::ClearWrites() {
    std::lock_guard lock(p_->mutex);
    p_->writes.clear();
}

// Counts what the list holds now: after three writes and a ClearWrites, waiting for one needs a
// new write. A count of 0 is met at once.
bool VirtualDevice::WaitForWrites(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(p_->mutex);
    return p_->changed.wait_for(lock, timeout, [&] { return p_->writes.size() >= count; });
}

void VirtualDevice::SetWriteListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(p_->mutex);
    p_->writeListener = std::move(listener);
}

void VirtualDevice::SetWriteStalled(bool stalled) {
    std::lock_guard lock(p_->mutex);
    p_->writeStalled = stalled;
    p_->changed.notify_all();
}

bool VirtualDevice::IsConfigured() const {
    std::lock_guard lock(p_->mutex);
    return p_->configured;
}

int VirtualDevice::OpenHandleCount() const {
    std::lock_guard lock(p_->mutex);
    return p_->openHandles;
}

// Replaces what is left of an earlier fault for this operation rather than adding to it: 2
// failures followed by a call with 1 leave 1. TakeFault counts it down, and a `times` of 0 or less
// cancels the fault.
void VirtualDevice::FailNext(Operation operation, UsbioStatus status, int times) {
    std::lock_guard lock(p_->mutex);
    p_->faults[static_cast<std::size_t>(operation)] = {status, times};
}

void VirtualDevice::ClearFaults() {
    std::lock_guard lock(p_->mutex);
    p_->faults = {};
}

// Do not call this with the device's `mutex` held: ending the old sender joins a thread that takes
// it. The new clock starts from the present moment, so its drift and step count from zero again.
void VirtualDevice::StartHeartbeat(VirtualClockOptions clock) {
    std::lock_guard lock(p_->heartbeatMutex);
    p_->heartbeat.reset();  // one clock at a time: the old one stops first
    p_->heartbeat = std::make_shared<HeartbeatSender>(*p_, clock);
}

// No beat is queued after this returns, but chunks already in the input stay there.
void VirtualDevice::StopHeartbeat() {
    std::lock_guard lock(p_->heartbeatMutex);
    p_->heartbeat.reset();
}

std::optional<std::chrono::nanoseconds> VirtualDevice::ClockTimeOfDay(std::chrono::steady_clock::time_point at) const {
    std::lock_guard lock(p_->heartbeatMutex);
    // Unplugging ends the sender's thread but leaves the object, so the clock still answers until
    // StopHeartbeat.
    if (!p_->heartbeat) return std::nullopt;
    return p_->heartbeat->Clock().TimeOfDayAt(at);
}

SimulatedBus& SimulatedBus::Instance() {
    // Never destroyed: reading threads may still block on a virtual device at exit.
    static SimulatedBus* bus = [] {
        // Static storage with placement new registers no destructor to run at exit. The enclosing
        // static's initialiser runs once, even when several threads make the first call.
        alignas(SimulatedBus) static unsigned char storage[sizeof(SimulatedBus)];
        return ::new (storage) SimulatedBus();
    }();
    return *bus;
}

SimulatedBus::SimulatedBus() : p_(std::make_unique<Private>()) {}
SimulatedBus::~SimulatedBus() = default;

std::shared_ptr<VirtualDevice> SimulatedBus::Plug(VirtualDeviceOptions options) {
    std::shared_ptr<VirtualDevice> device;
    {
        std::lock_guard lock(p_->mutex);
        char path[160];
        // The plug count makes each path unique, even for identical options: vendor 0x12AB,
        // product 0x34 and the third plug give VID_12AB&PID_0034#3. A longer text is cut to fit
        // the array.
        std::snprintf(path, sizeof path, "\\\\?\\SIM#VID_%04X&PID_%04X#%llu#%s", options.VendorId,
                      options.ProductId, static_cast<unsigned long long>(++p_->plugCount),
                      ToString(options.InterfaceClass).c_str());
        // The path had to be formatted first, because the options are moved away here.
        device = std::make_shared<VirtualDevice>(VirtualDevice::Token{},
                                                 std::make_unique<VirtualDevice::Private>(std::move(options), path));
        p_->devices.push_back(device);
    }
    // Outside the lock, since Announce takes the same non-recursive mutex. The device is already
    // listed, so a listener that calls Devices() finds it.
    p_->Announce(usbio::DeviceChange::Arrival, *device);
    return device;
}

void SimulatedBus::Unplug(const std::shared_ptr<VirtualDevice>& device, UsbioStatus goneStatus) {
    if (!device) return;
    {
        std::lock_guard lock(p_->mutex);
        auto it = std::find(p_->devices.begin(), p_->devices.end(), device);
        // A device that is no longer listed is left alone, so a repeated or concurrent Unplug
        // announces one removal only.
        if (it == p_->devices.end()) return;
        p_->devices.erase(it);
        auto& state = *device->p_;
        std::lock_guard deviceLock(state.mutex);
        state.plugged = false;
        state.goneStatus = goneStatus;
        state.configured = false;
        // Wakes whoever waits on the device so that they can see it is gone. Queued input and
        // recorded writes are not cleared.
        state.changed.notify_all();
    }
    p_->Announce(usbio::DeviceChange::Removal, *device);
}

void SimulatedBus::UnplugAll(UsbioStatus goneStatus) {
    // Devices() returns a copy, so Unplug can lock the bus and erase from the list during the
    // loop. A device plugged in meanwhile stays.
    for (const auto& device : Devices()) Unplug(device, goneStatus);
}

std::vector<std::shared_ptr<VirtualDevice>> SimulatedBus::Devices() const {
    std::lock_guard lock(p_->mutex);
    return p_->devices;
}

void SimulatedBus::FailNextDeviceList(int times) {
    std::lock_guard lock(p_->mutex);
    p_->failDeviceLists = times;
}

EventToken SimulatedBus::Subscribe(Listener listener) {
    std::lock_guard lock(p_->mutex);
    // A published list is never edited: a changed copy replaces it, so Announce can walk its
    // snapshot without the lock.
    auto next = std::make_shared<Private::ListenerList>(*p_->listeners);
    EventToken token = ++p_->lastToken;
    next->emplace_back(token, std::move(listener));
    p_->listeners = std::move(next);
    return token;
}

// An unknown token changes nothing. An announcement already under way keeps its older snapshot and
// may still call the listener after this returns.
void SimulatedBus::Unsubscribe(EventToken token) {
    std::lock_guard lock(p_->mutex);
    auto next = std::make_shared<Private::ListenerList>(*p_->listeners);
    std::erase_if(*next, [&](const auto& entry) { return entry.first == token; });
    p_->listeners = std::move(next);
}

void SimulatedBus::Reset() {
    // Before the lock, which Unplug takes itself. Subscribers and the plug count survive a reset,
    // so later paths stay unique.
    UnplugAll();
    std::lock_guard lock(p_->mutex);
    p_->failDeviceLists = 0;
}

void SimulatedBus::Private::Announce(usbio::DeviceChange change, const VirtualDevice& device) {
    std::shared_ptr<const ListenerList> snapshot;
    std::shared_ptr<const usbio::DeviceChangeListener> backend;
    {
        std::lock_guard lock(mutex);
        snapshot = listeners;
        backend = backendListener;
    }
    const Guid& interfaceClass = device.Options().InterfaceClass;
    // Runs on the thread that plugged or unplugged, with no bus lock held, so listeners may call
    // back into the bus. The backend's listener returns before the first subscriber is called.
    if (backend) (*backend)(change, interfaceClass, device.Path());
    const bool arrival = change == usbio::DeviceChange::Arrival;
    for (const auto& [token, listener] : *snapshot) listener(arrival, interfaceClass, device.Path());
}

}  // namespace Zarel::Sim
