#pragma once

// One libusb context with the backend's event thread. Every libusb callback (transfer
// completions and hot-plug notices) runs on that thread, because this backend only
// ever uses asynchronous transfers.

#include "usbio/backend.hpp"
#include "usbio/libusb/libusb_backend.hpp"
#include "usbio/libusb/raii.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::usbio::libusb {

class SharedDevice;

class Context : public std::enable_shared_from_this<Context> {
    struct Token {};

public:
    // nullptr (and a status) when libusb cannot be initialised.
    static std::shared_ptr<Context> Create(const LibusbBackendOptions& options, UsbioStatus& status);
    Context(Token, ContextPtr context, const LibusbBackendOptions& options);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    libusb_context* Raw() const { return context_.get(); }
    void SetListener(DeviceChangeListener listener);

    // The process's one open handle to `device` in this context, opened on first use:
    // Linux claims interfaces per open file, so every pipe of a device must transfer
    // through the handle that claimed its interface.
    UsbioStatus Acquire(libusb_device* device, bool detachKernelDriver, std::shared_ptr<SharedDevice>& shared);

private:
    struct Notice {
        DeviceChange change;
        DeviceRef device;
    };

    void Start();
    void Stop();
    void EventLoop();
    static int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                     void* self);
    void DeliverNotices();
    std::set<std::string> MatchingDevices() const;
    void PollForChanges();
    void Notify(DeviceChange change, const std::string& devicePath);

    ContextPtr context_;  // first member: released last
    const LibusbBackendOptions options_;
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    std::atomic<bool> stopping_{false};
    std::thread eventThread_;

    // Touched by the event thread only (and before it starts).
    std::vector<Notice> notices_;
    std::set<std::string> present_;

    std::mutex listenerMutex_;
    DeviceChangeListener listener_;

    // Never taken by the event thread, so an open may wait for a transfer under it.
    std::mutex openMutex_;
    std::map<libusb_device*, std::weak_ptr<SharedDevice>> shared_;
};

}  // namespace Zarel::usbio::libusb
