// Registrations of windows for device-interface notifications of one interface class
// (or of all classes).

#include "platform/posix/stand_in_state.hpp"

#include <cstring>

namespace Zarel::platform {

using posix::StandInState;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags) {
    const bool allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    // Apart from the all-classes bit, the flags must equal DEVICE_NOTIFY_WINDOW_HANDLE exactly.
    if (filter == nullptr || (flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != DEVICE_NOTIFY_WINDOW_HANDLE) {
        return nullptr;  // only windows are modelled as recipients
    }
    // The header is copied first because its size field tells whether the filter is long enough to
    // be read as the full structure.
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, filter, sizeof(header));
    DEV_BROADCAST_DEVICEINTERFACE_W request{};
    if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || header.dbch_size < sizeof(request)) {
        return nullptr;  // only device-interface filters are modelled
    }
    std::memcpy(&request, filter, sizeof(request));

    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    auto window = static_cast<HWND>(recipient);
    // The window is checked first, so a call with an unknown window leaves a pending fault for the
    // next valid one.
    if (state.WindowOf(window) == nullptr || state.ConsumeFault(posix::Fault::RegisterDeviceNotification)) {
        return nullptr;
    }
    auto handle = state.NewHandle<HDEVNOTIFY>();
    // Each call adds its own entry, so a window registered twice for a class gets two messages per
    // change.
    state.notifications[handle] = {window, request.dbcc_classguid, allClasses};
    return handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY notification) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    // An unknown or already removed handle erases nothing and gives FALSE.
    return state.notifications.erase(notification) == 1 ? TRUE : FALSE;
}

}  // namespace Zarel::platform
