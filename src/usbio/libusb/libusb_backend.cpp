#include "usbio/libusb/libusb_backend.hpp"

#include "usbio/libusb/context.hpp"
#include "usbio/libusb/device_handle.hpp"
#include "usbio/libusb/matching.hpp"
#include "usbio/libusb/shared_device.hpp"

#include <zarel/guid.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace Zarel::usbio {

namespace {

namespace S = UsbioStatusCode;
using namespace libusb;

class LibusbDeviceList final : public DeviceList {
public:
    struct Entry {
        DeviceRef device;
        Match match = Match::None;
    };

    LibusbDeviceList(std::shared_ptr<Context> context, std::vector<Entry> entries)
        : context_(std::move(context)), entries_(std::move(entries)) {}

    std::size_t Count() const override { return entries_.size(); }
    const Entry& At(std::size_t index) const { return entries_[index]; }
    const std::shared_ptr<Context>& Owner() const { return context_; }

private:
    std::shared_ptr<Context> context_;  // first member: its devices are unreferenced before it goes
    std::vector<Entry> entries_;
};

// Bus, then port path: the order of the list does not change from one list to the next.
std::vector<int> Place(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::vector<int> place{libusb_get_bus_number(device)};
    for (int i = 0; i < depth; ++i) place.push_back(ports[static_cast<std::size_t>(i)]);
    place.push_back(libusb_get_device_address(device));
    return place;
}

class LibusbBackend final : public Backend {
public:
    explicit LibusbBackend(const LibusbBackendOptions& options) : options_(options) {}

    ~LibusbBackend() override {
        // Handles still open keep the context (and its event thread) alive; they must
        // not reach a listener of a backend that is gone.
        std::lock_guard lock(mutex_);
        if (context_) context_->SetListener({});
    }

    UsbBackendKind Kind() const override { return UsbBackendKind::Libusb; }

    std::shared_ptr<const DeviceList> CreateDeviceList(const Guid& interfaceClass) override {
        auto context = EnsureContext();
        if (!context) return nullptr;
        std::vector<LibusbDeviceList::Entry> entries;
        if (interfaceClass == OrvoDeviceInterfaceGuid) {
            DeviceListPtr list(context->Raw());
            if (!list.Ok()) return nullptr;
            const std::vector<UsbId> filter = UsbDeviceFilter();
            for (libusb_device* device : list.Devices()) {
                Match match = MatchDevice(device, filter);
                if (match != Match::None) entries.push_back({AddRef(device), match});
            }
            std::ranges::sort(entries, {}, [](const LibusbDeviceList::Entry& entry) { return Place(entry.device.get()); });
        }
        return std::make_shared<LibusbDeviceList>(std::move(context), std::move(entries));
    }

    UsbioStatus Open(const DeviceList& list, int index, bool checkApiVersion,
                     std::shared_ptr<DeviceHandle>& handle) override {
        const auto* ours = dynamic_cast<const LibusbDeviceList*>(&list);
        if (!ours || index < 0) return S::InvalidParameter;
        if (static_cast<std::size_t>(index) >= ours->Count()) return S::NoSuchDeviceInstance;
        if (checkApiVersion && !RuntimeVersionSupported()) return S::VersionMismatch;
        const LibusbDeviceList::Entry& entry = ours->At(static_cast<std::size_t>(index));
        std::shared_ptr<SharedDevice> shared;
        // A kernel driver is detached only from devices that the filter names.
        UsbioStatus status = ours->Owner()->Acquire(entry.device.get(), entry.match == Match::ByFilter, shared);
        if (status != S::Success) return status;
        handle = std::make_shared<LibusbDeviceHandle>(std::move(shared));
        return S::Success;
    }

    void SetDeviceChangeListener(DeviceChangeListener listener) override {
        {
            std::lock_guard lock(mutex_);
            listener_ = std::move(listener);
            if (context_) {
                context_->SetListener(listener_);
                return;
            }
        }
        // Start following arrivals now, not only at the first device list.
        EnsureContext();
    }

private:
    // libusb is initialised lazily and again after a failure, so that a process started
    // before the USB subsystem is ready still finds devices later.
    std::shared_ptr<Context> EnsureContext() {
        std::lock_guard lock(mutex_);
        if (!context_) {
            UsbioStatus status = S::Success;
            context_ = Context::Create(options_, status);
            if (context_) context_->SetListener(listener_);
        }
        return context_;
    }

    const LibusbBackendOptions options_;
    std::mutex mutex_;
    std::shared_ptr<Context> context_;
    DeviceChangeListener listener_;
};

}  // namespace

std::unique_ptr<Backend> CreateLibusbBackend() { return CreateLibusbBackend(LibusbBackendOptions{}); }

std::unique_ptr<Backend> CreateLibusbBackend(const LibusbBackendOptions& options) {
    return std::make_unique<LibusbBackend>(options);
}

}  // namespace Zarel::usbio
