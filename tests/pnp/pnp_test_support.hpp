#pragma once

#include "platform/win32.hpp"
#include "support/recorder.hpp"
#include "support/wait.hpp"
#include "pnp/pnp_notificator.hpp"
#if defined(_WIN32)
#include "windows/device_change.hpp"
#endif

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::Testing {

// Unqualified: on Windows the constants are macros.
using namespace Zarel::platform;
using namespace Zarel::pnp;
using namespace std::chrono_literals;

// For states that raise no signal (a window gone, a class unregistered): polls.
using Zarel::Testing::WaitUntil;

// This process's notification window (on Windows other processes have theirs).
inline HWND NotificationWindow() {
#if defined(_WIN32)
    return FindNotificationWindow();
#else
    return FindWindowW(L"PnPNotificatorWndCls", L"PnPNotificator_HiddenWindow");
#endif
}

inline bool NotificationClassRegistered() {
    WNDCLASSEXW description{};
    description.cbSize = sizeof(description);
    return GetClassInfoExW(GetModuleHandleW(nullptr), L"PnPNotificatorWndCls", &description) != 0;
}

// Returns once the window's thread has handled every message sent to it before.
inline void Flush(HWND window) {
    SendMessageW(window, WM_NULL, 0, 0);
}

// A copy of one call of HandlePnPMessage, with the broadcast it pointed at.
struct PnPCall {
    UINT uMsg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::thread::id thread{};
    bool deviceInterface = false;  // lParam pointed at a device-interface broadcast
    DWORD size = 0;
    Guid interfaceClass{};
    std::wstring name{};
};

// Reads a device-interface broadcast the way a window procedure may, while it is valid.
inline void CopyBroadcast(LPARAM lParam, PnPCall& call) {
    if (lParam == 0) {
        return;
    }
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return;
    }
    const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    call.deviceInterface = true;
    call.size = broadcast->dbcc_size;
    std::memcpy(static_cast<void*>(&call.interfaceClass), &broadcast->dbcc_classguid, sizeof(Guid));
    call.name = broadcast->dbcc_name;
}

class RecordingHandler final : public CPnPNotifyHandler {
public:
    void HandlePnPMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        PnPCall call{uMsg, wParam, lParam, std::this_thread::get_id()};
        CopyBroadcast(lParam, call);
        calls_.Add(std::move(call));
    }
    bool WaitForCalls(std::size_t count) { return calls_.WaitForSize(count); }
    std::vector<PnPCall> Calls() { return calls_.Entries(); }

private:
    EventRecorder<PnPCall> calls_;
};

inline constexpr Guid otherInterfaceGuid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

}  // namespace Zarel::Testing
