#include "windows/device_change.hpp"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <vector>

namespace Zarel::Testing {

using namespace platform;

namespace {

constexpr UINT answerDeadlineMs = 10000;

// EnumWindows callback: stops at this process's notification window.
BOOL CALLBACK StopAtOurWindow(HWND window, LPARAM found) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process != ::GetCurrentProcessId()) return TRUE;
    wchar_t text[64] = {};
    if (::GetClassNameW(window, text, 64) == 0 || std::wcscmp(text, L"PnPNotificatorWndCls") != 0) return TRUE;
    if (::GetWindowTextW(window, text, 64) == 0 || std::wcscmp(text, L"PnPNotificator_HiddenWindow") != 0) return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

}  // namespace

HWND FindNotificationWindow() {
    // Other test programs running side by side have windows of that name too, and
    // create and destroy them meanwhile: FindWindowExW's walk ends early when the
    // window it would continue after has gone, so this walks the system's list.
    HWND found = nullptr;
    ::EnumWindows(&StopAtOurWindow, reinterpret_cast<LPARAM>(&found));
    return found;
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

}  // namespace Zarel::Testing
