#pragma once

// Plays the system's part in hot-plug: finds the library's notification window and
// sends it WM_DEVICECHANGE with a device-interface broadcast, as Windows does when an
// interface of a registered class arrives or is removed.

#include "platform/win32.hpp"

#include <zarel/guid.hpp>

#include <string_view>

namespace Zarel::Testing {

// This process's hidden notification window, or null when there is none.
platform::HWND FindNotificationWindow();

// Sends one device-interface change (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE or
// any other event code) and returns once the window has handled it. False when there
// is no window or it did not answer within the deadline.
bool SendDeviceInterfaceChange(platform::WPARAM event, const Guid& interfaceClass = OrvoDeviceInterfaceGuid,
                               std::wstring_view deviceName = L"\\\\?\\USB#VID_16D0&PID_0F1E#TEST");
bool SendDeviceInterfaceChange(platform::HWND window, platform::WPARAM event, const Guid& interfaceClass,
                               std::wstring_view deviceName);

}  // namespace Zarel::Testing
