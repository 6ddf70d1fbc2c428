#pragma once

// The Windows world of platform/win32.hpp: the system's own names, brought into
// namespace Zarel::platform.

#include <zarel/guid.hpp>

#include "platform/windows_sdk.hpp"
#include <dbt.h>
#include <process.h>

#define ORVO_WINAPI WINAPI

namespace Zarel::platform {

using ::ATOM;
using ::BOOL;
using ::CREATESTRUCTW;
using ::CRITICAL_SECTION;
using ::DEV_BROADCAST_DEVICEINTERFACE_W;
using ::DEV_BROADCAST_HDR;
using ::DWORD;
using ::HANDLE;
using ::HDEVNOTIFY;
using ::HINSTANCE;
using ::HMENU;
using ::HWND;
using ::LONG_PTR;
using ::LPARAM;
using ::LPCWSTR;
using ::LPSECURITY_ATTRIBUTES;
using ::LRESULT;
using ::MSG;
using ::UINT;
using ::WNDCLASSEXW;
using ::WNDPROC;
using ::WPARAM;

// Our GUID has the system's layout; code copies it into system structures byte for byte.
using GUID = Zarel::Guid;
static_assert(sizeof(GUID) == sizeof(::GUID));

using ::CloseHandle;
using ::CreateEventW;
using ::CreateWindowExW;
using ::DefWindowProcW;
using ::DeleteCriticalSection;
using ::DestroyWindow;
using ::DispatchMessageW;
using ::EnterCriticalSection;
using ::FindWindowW;
using ::GetClassInfoExW;
using ::GetMessageW;
using ::GetModuleHandleW;
using ::GetWindowLongPtrW;
using ::InitializeCriticalSection;
using ::LeaveCriticalSection;
using ::PostMessageW;
using ::PostQuitMessage;
using ::RegisterClassExW;
using ::ResetEvent;
using ::SendMessageW;
using ::SetEvent;
using ::SetWindowLongPtrW;
using ::TranslateMessage;
using ::UnregisterClassW;
using ::WaitForSingleObject;

using ThreadProc = unsigned(__stdcall*)(void*);

// _beginthreadex with no security attributes, the default stack, running at once.
inline HANDLE BeginThreadEx(ThreadProc body, void* argument) {
    unsigned id = 0;
    return reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, body, argument, 0, &id));
}

// Registered device notifications are also recorded, so that AnnounceDeviceChange()
// (device_change.hpp) reaches the windows registered for a class as the system does.
// Call them qualified (platform::): the system's own are found too otherwise.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

}  // namespace Zarel::platform

