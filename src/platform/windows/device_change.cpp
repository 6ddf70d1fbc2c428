// Announces a device-interface arrival or removal to this process's windows that are
// registered for its interface class, as the WM_DEVICECHANGE that Windows itself sends
// for devices that it knows. The registrations are recorded as they are made.

#include "platform/device_change.hpp"
#include "base/never_destroyed.hpp"
#include "platform/win32.hpp"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Zarel::platform {

namespace {

// A window's answer comes at once (its handler only sets a signal); a hung window
// must not hang the thread that plugged a device.
constexpr UINT kAnswerDeadlineMs = 5000;

struct Registration {
    HWND window = nullptr;
    bool allInterfaceClasses = false;
    Guid interfaceClass{};
};

struct Registrations {
    std::mutex mutex;
    std::map<HDEVNOTIFY, Registration> byHandle;
    // Broadcasts whose window did not answer in time: it may still read them later.
    std::vector<std::shared_ptr<std::vector<std::byte>>> unanswered;
};

Registrations& TheRegistrations() {
    static NeverDestroyed<Registrations> registrations;
    return registrations.get();
}

std::shared_ptr<std::vector<std::byte>> MakeBroadcast(const Guid& interfaceClass, const std::string& devicePath) {
    const std::wstring name(devicePath.begin(), devicePath.end());  // device paths are ASCII
    const std::size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
    auto storage = std::make_shared<std::vector<std::byte>>(
        size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ? sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) : size);
    auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage->data());
    broadcast->dbcc_size = static_cast<DWORD>(size);
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(&broadcast->dbcc_classguid, &interfaceClass, sizeof(Guid));
    std::memcpy(broadcast->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return storage;
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags) {
    const HDEVNOTIFY notification = ::RegisterDeviceNotificationW(recipient, filter, flags);
    if (notification == nullptr || (flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) return notification;
    Registration registration;
    registration.window = static_cast<HWND>(recipient);
    registration.allInterfaceClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        std::memcpy(static_cast<void*>(&registration.interfaceClass),
                    &static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter)->dbcc_classguid, sizeof(Guid));
    }
    auto& registrations = TheRegistrations();
    std::lock_guard lock(registrations.mutex);
    registrations.byHandle[notification] = registration;
    return notification;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    {
        auto& registrations = TheRegistrations();
        std::lock_guard lock(registrations.mutex);
        registrations.byHandle.erase(notification);
    }
    return ::UnregisterDeviceNotification(notification);
}

void AnnounceDeviceChange(DeviceChange change, const Guid& interfaceClass, const std::string& devicePath) {
    const WPARAM event = change == DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    auto broadcast = MakeBroadcast(interfaceClass, devicePath);
    std::vector<HWND> windows;
    auto& registrations = TheRegistrations();
    {
        std::lock_guard lock(registrations.mutex);
        // One message per matching registration, as each registration is told on its own.
        for (const auto& [handle, registration] : registrations.byHandle)
            if (registration.allInterfaceClasses || registration.interfaceClass == interfaceClass)
                windows.push_back(registration.window);
    }
    for (HWND window : windows) {
        DWORD_PTR result = 0;
        if (::SendMessageTimeoutW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(broadcast->data()),
                                  SMTO_NORMAL | SMTO_ABORTIFHUNG, kAnswerDeadlineMs, &result) == 0) {
            std::lock_guard lock(registrations.mutex);
            registrations.unanswered.push_back(broadcast);
        }
    }
}

}  // namespace Zarel::platform
