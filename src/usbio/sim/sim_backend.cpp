/*
 * Implements the USB backend on top of the process's simulated bus, so opening, configuring and
 * transferring act on in-memory device state instead of hardware. A device list is a snapshot of
 * the plugged devices, Open turns an index into it into a handle, and the handle must be bound to
 * an endpoint before it can read or write. Handles on one device share its state, guarded by the
 * device mutex. Its condition variable is signalled on each change made here that a blocked
 * transfer or a closing handle may wait for.
 */
#include "usbio/sim/sim_backend.hpp"

#include "base/device_wire.hpp"
#include "usbio/sim/sim_access.hpp"
#include "usbio/sim/sim_bus_state.hpp"
#include "usbio/sim/sim_device_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Zarel::usbio {
namespace {

namespace S = UsbioStatusCode;
using Sim::Operation;
using Sim::VirtualDevice;
using Access = Sim::LibraryAccess;

constexpr std::uint8_t kInEndpoint = wire::kReadEndpoint;
constexpr std::uint8_t kOutEndpoint = wire::kWriteEndpoint;
constexpr std::uint16_t kOldestDriverVersion = 0x0231;
// Both bounds are inclusive, and they matter only when Open is asked to check the version.
constexpr std::uint16_t kNewestDriverVersion = 0x02FF;

// Holds shared ownership of its devices, so an index keeps naming the same device while the bus
// changes. Construction and destruction keep the bus's count of live lists; copying is deleted
// because a copy would be counted down without having been counted up.
class SimDeviceList final : public DeviceList {
public:
    explicit SimDeviceList(std::vector<std::shared_ptr<VirtualDevice>> devices) : devices_(std::move(devices)) {
        ++Access::State(Sim::SimulatedBus::Instance()).liveDeviceLists;
    }
    ~SimDeviceList() override { --Access::State(Sim::SimulatedBus::Instance()).liveDeviceLists; }
    SimDeviceList(const SimDeviceList&) = delete;
    SimDeviceList& operator=(const SimDeviceList&) = delete;
    std::size_t Count() const override { return devices_.size(); }
    const std::shared_ptr<VirtualDevice>& At(std::size_t index) const { return devices_.at(index); }

private:
    std::vector<std::shared_ptr<VirtualDevice>> devices_;
};

// One open handle to a simulated device. Open has already counted it in openHandles, and Close
// takes it off again exactly once, at the latest from the destructor.
class SimDeviceHandle final : public DeviceHandle {
public:
    explicit SimDeviceHandle(std::shared_ptr<VirtualDevice> device)
        : device_(std::move(device)), state_(Access::State(*device_)) {}

    ~SimDeviceHandle() override { Close(); }

    UsbioStatus GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& d) override {
        std::lock_guard lock(state_.mutex);
        if (auto failure = Precheck(Operation::GetDeviceDescriptor)) return *failure;
        const auto& o = state_.options;
        // In USB a string index of 0 means that there is no such string, so a device with an empty
        // serial number announces none.
        d = USB_DEVICE_DESCRIPTOR{18,   1, 0x0200, 0xFF, 0, 0, 64, o.VendorId, o.ProductId, 0x0100, 1, 2,
                                  static_cast<std::uint8_t>(o.SerialNumber.empty() ? 0 : 3), 1};
        return S::Success;
    }

    UsbioStatus SetConfiguration(const USBIO_SET_CONFIGURATION& request) override {
        std::lock_guard lock(state_.mutex);
        if (auto failure = Precheck(Operation::SetConfiguration)) return *failure;
        // The simulated device has a single configuration with one interface and no alternate
        // settings, so only index 0 is accepted throughout.
        if (request.ConfigurationIndex != 0 || request.NbOfInterfaces != 1 ||
            request.InterfaceList[0].InterfaceIndex != 0 || request.InterfaceList[0].AlternateSettingIndex != 0)
            return S::InvalidParameter;
        // The flag belongs to the device, not the handle: a second handle is refused as well until
        // the device is unconfigured.
        if (state_.configured) return S::AlreadyConfigured;
        state_.configured = true;
        state_.changed.notify_all();
        return S::Success;
    }

    UsbioStatus UnconfigureDevice() override {
        std::lock_guard lock(state_.mutex);
        if (auto failure = Precheck(Operation::UnconfigureDevice)) return *failure;
        state_.configured = false;
        state_.changed.notify_all();
        return S::Success;
    }

    UsbioStatus BindPipe(std::uint8_t endpoint) override {
        std::lock_guard lock(state_.mutex);
        // Tested before Precheck, so a bad address doesn't use up a fault meant for a bind.
        if (endpoint != kInEndpoint && endpoint != kOutEndpoint) return S::InvalidParameter;
        if (auto failure = Precheck(endpoint == kInEndpoint ? Operation::BindReader : Operation::BindWriter))
            return *failure;
        // Reached only on success: a failed bind leaves the earlier endpoint in place. A later
        // bind replaces it, so a handle serves one direction at a time.
        endpoint_ = endpoint;
        if (endpoint == kInEndpoint) reader_ = ++state_.readersBound;
        return S::Success;
    }

    UsbioStatus ReadSync(std::span<std::uint8_t> buffer, std::uint32_t& transferred,
                         std::uint32_t timeoutMs) override {
        transferred = 0;
        std::unique_lock lock(state_.mutex);
        // Counts attempts, including those that fail in the checks below.
        ++state_.reads;
        if (auto failure = Precheck(Operation::Read)) return *failure;
        if (endpoint_ != kInEndpoint) return S::InvalidParameter;
        // Declared after the lock, so it is destroyed first and its count changes while the mutex
        // is still held.
        TransferScope scope(*this);
        ++state_.blockedReads;
        // Lets a thread watching blockedReads see that this read has arrived, before the wait
        // gives up the mutex.
        state_.changed.notify_all();
        bool ready = Wait(lock, timeoutMs, [&] { return closed_ || !state_.plugged || !state_.input.empty(); });
        --state_.blockedReads;
        // Several conditions may hold on waking, so the order decides: closing wins over
        // unplugging, and both win over queued input, which then stays in the queue. Only when
        // none of them holds is it a timeout.
        if (closed_) return S::Cancelled;
        if (!state_.plugged) return state_.goneStatus;
        if (!ready) return S::Timeout;
        auto& item = state_.input.front();
        UsbioStatus status = S::Success;
        // A queued item carries either a status or bytes. A status is handed to one read, with
        // transferred left at 0, and is then removed.
        if (item.status) {
            status = *item.status;
        } else {
            std::size_t n = std::min(buffer.size(), item.bytes.size());
            std::memcpy(buffer.data(), item.bytes.data(), n);
            transferred = static_cast<std::uint32_t>(n);
            if (state_.recordDeliveries && n > 0) state_.deliveries.push_back({reader_, item.bytes.substr(0, n)});
            // The rest waits for the next read: 10 queued bytes read through a 4-byte buffer
            // arrive as 4, 4 and 2, and the item goes after the third read. Bytes of two items are
            // never joined in one read.
            item.bytes.erase(0, n);
        }
        if (item.status || item.bytes.empty()) state_.input.pop_front();
        state_.changed.notify_all();
        return status;
    }

    UsbioStatus WriteSync(std::span<const std::uint8_t> buffer, std::uint32_t& transferred,
                          std::uint32_t timeoutMs) override {
        transferred = 0;
        std::function<void(const std::string&)> listener;
        std::string written;
        {
            std::unique_lock lock(state_.mutex);
            if (auto failure = Precheck(Operation::Write)) return *failure;
            if (endpoint_ != kOutEndpoint) return S::InvalidParameter;
            TransferScope scope(*this);  // ends before the lock is released
            // The result can be ignored, because the conditions are tested again below under the
            // same lock: a stall still in force means that the time ran out.
            Wait(lock, timeoutMs, [&] { return closed_ || !state_.plugged || !state_.writeStalled; });
            if (closed_) return S::Cancelled;
            if (!state_.plugged) return state_.goneStatus;
            if (state_.writeStalled) return S::Timeout;
            written.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size());
            state_.writes.push_back(written);
            transferred = static_cast<std::uint32_t>(buffer.size());
            state_.changed.notify_all();
            // Copied under the lock, so the call below doesn't touch shared state that another
            // thread may replace.
            listener = state_.writeListener;
        }
        // Outside the device lock: a listener may answer by queueing input.
        if (listener) listener(written);
        return S::Success;
    }

    UsbDeviceInfo Info() const override {
        return {state_.options.VendorId, state_.options.ProductId, state_.path, state_.options.SerialNumber};
    }

    // Wakes this handle's blocked transfers, which return Cancelled, and waits until the last has
    // left. A second call returns at once, even while the first is still waiting.
    void Close() override {
        std::unique_lock lock(state_.mutex);
        if (closed_) return;
        closed_ = true;
        state_.changed.notify_all();
        // Waiting releases the mutex, which the transfers need in order to wake and count
        // themselves off.
        state_.changed.wait(lock, [&] { return activeTransfers_ == 0; });
        --state_.openHandles;
        state_.changed.notify_all();
    }

private:
    // Counts a transfer in progress, so Close() can wait for it to end. Lives only
    // while the device lock is held.
    struct TransferScope {
        explicit TransferScope(SimDeviceHandle& h) : handle(h) { ++handle.activeTransfers_; }
        ~TransferScope() {
            --handle.activeTransfers_;
            handle.state_.changed.notify_all();
        }
        SimDeviceHandle& handle;
    };

    // Under the device lock: what fails a call before it does anything.
    std::optional<UsbioStatus> Precheck(Operation operation) {
        if (closed_) return S::NotOpen;
        // Comes before the plugged test, so an injected fault decides the result even on an
        // unplugged device.
        if (auto fault = state_.TakeFault(operation)) return fault;
        if (!state_.plugged) return state_.goneStatus;
        return std::nullopt;
    }

    template <class Predicate>
    bool Wait(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs, Predicate ready) {
        // Without a time limit the wait ends only when the predicate holds, hence the constant
        // true. With one, the result is the predicate's value at the end, and a timeout of 0
        // merely tests it.
        if (timeoutMs == InfiniteTimeout) {
            state_.changed.wait(lock, ready);
            return true;
        }
        return state_.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }

    std::shared_ptr<VirtualDevice> device_;
    // Stays valid because device_ above keeps the device alive. It is initialised from device_, so
    // the two must keep this order.
    Access::DeviceState& state_;
    std::uint8_t endpoint_ = 0;
    int reader_ = 0;  // this handle's number among the device's readers, once bound to 0x81
    bool closed_ = false;      // under state_.mutex
    int activeTransfers_ = 0;  // under state_.mutex
};

class SimBackend final : public Backend {
public:
    UsbBackendKind Kind() const override { return UsbBackendKind::Simulated; }

    std::shared_ptr<const DeviceList> CreateDeviceList(const Guid& interfaceClass) override {
        auto& bus = Access::State(Sim::SimulatedBus::Instance());
        std::vector<std::shared_ptr<VirtualDevice>> present;
        {
            std::lock_guard lock(bus.mutex);
            // Each pending failure is used up by one call: with 2 set, two calls return null and
            // the third gets a list.
            if (bus.failDeviceLists > 0) {
                --bus.failDeviceLists;
                return nullptr;
            }
            for (const auto& device : bus.devices)
                if (device->Options().InterfaceClass == interfaceClass) present.push_back(device);
        }
        return std::make_shared<SimDeviceList>(std::move(present));
    }

    UsbioStatus Open(const DeviceList& list, int index, bool checkApiVersion,
                     std::shared_ptr<DeviceHandle>& handle) override {
        // A list made by another backend holds no simulated devices, so it is refused here instead
        // of being misread.
        const auto* simList = dynamic_cast<const SimDeviceList*>(&list);
        if (!simList) return S::InvalidParameter;
        if (index < 0 || static_cast<std::size_t>(index) >= simList->Count()) return S::NoSuchDeviceInstance;
        const auto& device = simList->At(static_cast<std::size_t>(index));
        auto& state = Access::State(*device);
        {
            std::lock_guard lock(state.mutex);
            if (auto fault = state.TakeFault(Operation::Open)) return *fault;
            // The list may be older than the unplugging, so presence is tested again here.
            if (!state.plugged) return S::DeviceGone;
            std::uint16_t version = state.options.DriverVersion;
            if (checkApiVersion && (version < kOldestDriverVersion || version > kNewestDriverVersion))
                return S::VersionMismatch;
            // Counted under the same lock as the checks; the handle's Close undoes it.
            ++state.openHandles;
        }
        handle = std::make_shared<SimDeviceHandle>(device);
        return S::Success;
    }

    void SetDeviceChangeListener(DeviceChangeListener listener) override {
        auto& bus = Access::State(Sim::SimulatedBus::Instance());
        std::lock_guard lock(bus.mutex);
        // An empty listener is stored as null, which unregisters the previous one. Replacing the
        // pointer leaves the old listener intact for whoever still holds a copy of it.
        bus.backendListener = listener ? std::make_shared<const DeviceChangeListener>(std::move(listener)) : nullptr;
    }
};

}  // namespace

std::unique_ptr<Backend> CreateSimulatedBackend() { return std::make_unique<SimBackend>(); }

}  // namespace Zarel::usbio
