#include "windows/device_change.hpp"

#include <cstddef>
#include <cstring>
#include <vector>

namespace Zarel::test {

using namespace platform;

namespace {
constexpr UINT answerDeadlineMs = 10000;
}

HWND FindNotificationWindow() {
    // Other test programs running side by side have windows of that name too.
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"PnPNotificatorWndCls", L"PnPNotificator_HiddenWindow"))) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process == ::GetCurrentProcessId()) return window;
    }
    return nullptr;
}

bool SendDeviceInterfaceChange(HWND window, WPARAM event, const Guid& interfaceClass, std::wstring_view deviceName) {
    if (window == nullptr) {
        return false;
    }
    // The name runs on past the structure's declared end, zero-terminated.
    const std::size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (deviceName.size() + 1) * sizeof(wchar_t);
    std::vector<std::byte> storage(size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ? sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)
                                                                                   : size);
    auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    broadcast->dbcc_size = static_cast<DWORD>(size);
    broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    std::memcpy(&broadcast->dbcc_classguid, &interfaceClass, sizeof(Guid));
    std::memcpy(broadcast->dbcc_name, deviceName.data(), deviceName.size() * sizeof(wchar_t));

    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(broadcast), SMTO_NORMAL,
                                 answerDeadlineMs, &result) != 0;
}

bool SendDeviceInterfaceChange(WPARAM event, const Guid& interfaceClass, std::wstring_view deviceName) {
    return SendDeviceInterfaceChange(FindNotificationWindow(), event, interfaceClass, deviceName);
}

}  // namespace Zarel::test
