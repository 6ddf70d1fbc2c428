#include "usbio/libusb/context.hpp"

#include "usbio/libusb/matching.hpp"
#include "usbio/libusb/shared_device.hpp"
#include "usbio/libusb/status_map.hpp"

#include <zarel/guid.hpp>

#include "platform/threads.hpp"

#include <chrono>

namespace Zarel::usbio::libusb {

namespace {

using Clock = std::chrono::steady_clock;

// Wakes the loop now and then even with hot-plug; a stop interrupts it anyway.
constexpr std::chrono::seconds IdleWakeup{10};
constexpr std::chrono::milliseconds ErrorBackoff{50};

timeval ToTimeval(Clock::duration duration) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    if (micros < 0) micros = 0;
    return timeval{static_cast<decltype(timeval::tv_sec)>(micros / 1'000'000),
                   static_cast<decltype(timeval::tv_usec)>(micros % 1'000'000)};
}

// Polling tells devices apart by place and address: a device plugged out and in again
// gets a new address.
std::string PresenceKey(libusb_device* device) {
    return BusPath(device) + '@' + std::to_string(libusb_get_device_address(device));
}

}  // namespace

std::shared_ptr<Context> Context::Create(const LibusbBackendOptions& options, UsbioStatus& status) {
    libusb_context* raw = nullptr;
    int result = libusb_init(&raw);
    if (result != LIBUSB_SUCCESS || !raw) {
        status = StatusFromError(result != LIBUSB_SUCCESS ? result : LIBUSB_ERROR_OTHER);
        return nullptr;
    }
    auto context = std::make_shared<Context>(Token{}, ContextPtr(raw), options);
    context->Start();
    status = UsbioStatusCode::Success;
    return context;
}

Context::Context(Token, ContextPtr context, const LibusbBackendOptions& options)
    : context_(std::move(context)), options_(options) {}

Context::~Context() { Stop(); }

void Context::Start() {
    if (!options_.forcePolling && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // No ENUMERATE: a device list is what tells which devices are present now.
        hotplug_ = libusb_hotplug_register_callback(
                       context_.get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                       0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                       &Context::OnHotplug, this, &hotplugHandle_) == LIBUSB_SUCCESS;
    }
    if (!hotplug_) present_ = MatchingDevices();
    eventThread_ = platform::StartThread("usb events", [this] { EventLoop(); });
}

void Context::Stop() {
    if (!eventThread_.joinable()) return;
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    libusb_interrupt_event_handler(context_.get());
    eventThread_.join();
    if (hotplug_) libusb_hotplug_deregister_callback(context_.get(), hotplugHandle_);
    notices_.clear();
}

void Context::EventLoop() {
    auto nextPoll = Clock::now() + options_.pollInterval;
    while (!stopping_) {
        timeval timeout = ToTimeval(hotplug_ ? Clock::duration(IdleWakeup) : nextPoll - Clock::now());
        int result = libusb_handle_events_timeout_completed(context_.get(), &timeout, nullptr);
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_INTERRUPTED && result != LIBUSB_ERROR_TIMEOUT) {
            // A failing poll would return at once, again and again: back off instead of spinning.
            std::unique_lock lock(stopMutex_);
            stopSignal_.wait_for(lock, ErrorBackoff, [this] { return stopping_.load(); });
        }
        DeliverNotices();
        if (!hotplug_ && Clock::now() >= nextPoll) {
            PollForChanges();
            nextPoll = Clock::now() + options_.pollInterval;
        }
    }
}

int LIBUSB_CALL Context::OnHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self) {
    // Runs inside libusb_handle_events on the event thread: only note it down. The
    // notice is told once libusb has returned, outside its locks.
    auto* context = static_cast<Context*>(self);
    context->notices_.push_back(
        {event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? DeviceChange::Arrival : DeviceChange::Removal,
         AddRef(device)});
    return 0;
}

void Context::DeliverNotices() {
    if (notices_.empty()) return;
    std::vector<Notice> notices;
    notices.swap(notices_);
    const std::vector<UsbId> filter = UsbDeviceFilter();
    for (const Notice& notice : notices) {
        // A removal that cannot be told apart is told anyway: it only costs a pass.
        if (MatchDevice(notice.device.get(), filter, notice.change == DeviceChange::Removal) == Match::None) continue;
        Notify(notice.change, BusPath(notice.device.get()));
    }
}

std::set<std::string> Context::MatchingDevices() const {
    std::set<std::string> keys;
    DeviceListPtr list(context_.get());
    const std::vector<UsbId> filter = UsbDeviceFilter();
    for (libusb_device* device : list.Devices()) {
        if (MatchDevice(device, filter) != Match::None) keys.insert(PresenceKey(device));
    }
    return keys;
}

void Context::PollForChanges() {
    std::set<std::string> now = MatchingDevices();
    auto pathOf = [](const std::string& key) { return key.substr(0, key.find('@')); };
    for (const std::string& key : present_) {
        if (!now.contains(key)) Notify(DeviceChange::Removal, pathOf(key));
    }
    for (const std::string& key : now) {
        if (!present_.contains(key)) Notify(DeviceChange::Arrival, pathOf(key));
    }
    present_ = std::move(now);
}

void Context::SetListener(DeviceChangeListener listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void Context::Notify(DeviceChange change, const std::string& devicePath) {
    DeviceChangeListener listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener(change, OrvoDeviceInterfaceGuid, devicePath);
}

UsbioStatus Context::Acquire(libusb_device* device, bool detachKernelDriver, std::shared_ptr<SharedDevice>& shared) {
    std::lock_guard lock(openMutex_);
    std::erase_if(shared_, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = shared_.find(device); found != shared_.end()) {
        if ((shared = found->second.lock())) return UsbioStatusCode::Success;
    }
    libusb_device_handle* raw = nullptr;
    int result = libusb_open(device, &raw);
    if (result != LIBUSB_SUCCESS) return StatusFromError(result);
    HandlePtr handle(raw);
    // Auto-detach gives the interface back to its kernel driver when it is released.
    if (detachKernelDriver) libusb_set_auto_detach_kernel_driver(raw, 1);
    shared = std::make_shared<SharedDevice>(shared_from_this(), std::move(handle));
    shared_[device] = shared;
    return UsbioStatusCode::Success;
}

}  // namespace Zarel::usbio::libusb
