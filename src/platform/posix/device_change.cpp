// Delivers a device-interface arrival or removal to every window registered for its
// interface class, as WM_DEVICECHANGE on the window's own thread. The caller (a USB
// backend, perhaps holding its own locks) never waits for a window thread.

#include "platform/device_change.hpp"
#include "platform/posix/stand_in_state.hpp"

#include <cstddef>
#include <cstring>
#include <memory>

namespace Zarel::platform {

namespace {

// A DEV_BROADCAST_DEVICEINTERFACE_W with the path in dbcc_name, in storage that lives
// as long as the last window procedure that reads it.
std::shared_ptr<const DEV_BROADCAST_DEVICEINTERFACE_W> MakeBroadcast(const Guid& interfaceClass,
                                                                     const std::string& devicePath) {
    // Paths are ASCII; each byte becomes one wide character.
    const std::wstring name(devicePath.begin(), devicePath.end());
    constexpr std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    const std::size_t size = nameOffset + (name.size() + 1) * sizeof(wchar_t);

    constexpr std::size_t unit = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
    auto storage = std::make_shared<DEV_BROADCAST_DEVICEINTERFACE_W[]>((size + unit - 1) / unit);
    auto* broadcast = storage.get();
    broadcast->dbcc_size = static_cast<DWORD>(size);
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    broadcast->dbcc_classguid = interfaceClass;
    std::memcpy(reinterpret_cast<std::byte*>(broadcast) + nameOffset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return {std::move(storage), broadcast};
}

}  // namespace

void AnnounceDeviceChange(DeviceChange change, const Guid& interfaceClass, const std::string& devicePath) {
    auto broadcast = MakeBroadcast(interfaceClass, devicePath);
    const WPARAM event = change == DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;

    auto& state = posix::StandInState::Instance();
    std::lock_guard lock(state.mutex);
    // One message per matching registration, as each registration is told on its own.
    for (const auto& [handle, registration] : state.notifications) {
        if (registration.allInterfaceClasses || registration.interfaceClass == interfaceClass) {
            posix::QueueSentMessageLocked({registration.window, WM_DEVICECHANGE, event,
                                           reinterpret_cast<LPARAM>(broadcast.get()), broadcast, nullptr});
        }
    }
}

}  // namespace Zarel::platform
