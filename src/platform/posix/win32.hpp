/*
 * Gives the hot-plug code the types, constants and functions to create windows, pass messages,
 * wait on events and hear of device changes. A caller registers a class, creates a window from it
 * and reads that window's messages on the creating thread, which owns it. Handles are keys into
 * one process-wide state, not addresses to read through. Structures that hold pointers borrow
 * them, so the pointed-at data must live as long as the structure is used.
 */
#pragma once

// The POSIX world of platform/win32.hpp: declarations of the in-process stand-in for the
// Win32 subset (implemented beside this file), with the system's names and values.

#include <zarel/guid.hpp>

#include <cstdint>
#include <mutex>

#define ORVO_WINAPI

namespace Zarel::platform {

using BOOL = int;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using ATOM = WORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using LPCWSTR = const wchar_t*;
using GUID = Zarel::Guid;

// Distinct opaque handle types, so that a window cannot be passed for a module.
using HANDLE = void*;
using HDEVNOTIFY = void*;
using HWND = struct HWND__*;
using HINSTANCE = struct HINSTANCE__*;
using HMENU = struct HMENU__*;
using HICON = struct HICON__*;
using HCURSOR = struct HCURSOR__*;
using HBRUSH = struct HBRUSH__*;

// BOOL is a plain int, so test for non-zero instead of comparing with TRUE: GetClassInfoExW
// succeeds with the class atom, 0xC001 for the first class registered.
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
// The values do not follow the order of sending: WM_NCCREATE (0x81) comes before WM_CREATE (0x01),
// and WM_DESTROY before WM_NCDESTROY.
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;
inline constexpr UINT WM_APP = 0x8000;

// WM_DEVICECHANGE event codes (wParam).
inline constexpr WPARAM DBT_CONFIGCHANGECANCELED = 0x0019;
inline constexpr WPARAM DBT_CONFIGCHANGED = 0x0018;
inline constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr WPARAM DBT_QUERYCHANGECONFIG = 0x0017;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr WPARAM DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr WPARAM DBT_DEVICEREMOVEPENDING = 0x8003;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr WPARAM DBT_DEVICETYPESPECIFIC = 0x8005;
inline constexpr WPARAM DBT_CUSTOMEVENT = 0x8006;

// Broadcast header device types.
inline constexpr DWORD DBT_DEVTYP_OEM = 0;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 2;
inline constexpr DWORD DBT_DEVTYP_PORT = 3;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
inline constexpr DWORD DBT_DEVTYP_HANDLE = 6;

// This value is 0, so it cannot be tested with a bit mask; it is what remains when no other
// recipient flag is set.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
// 0x80000000 is too large for an int literal, so it is written as unsigned and cast to the lowest
// int, -2147483648.
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
// The one index that SetWindowLongPtrW and GetWindowLongPtrW accept here; another index gives 0.
inline constexpr int GWLP_USERDATA = -21;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Same bits as WAIT_FAILED, but a time-out argument and not a result. WaitForSingleObject must
// test for it first, or it would mean a wait of about 49.7 days.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

struct WNDCLASSEXW {
    // Must be sizeof(WNDCLASSEXW), or RegisterClassExW refuses the class. The fields have no
    // defaults, so start from an object initialised with {}.
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

// What WM_NCCREATE and WM_CREATE point at.
struct CREATESTRUCTW {
    // The last argument of CreateWindowExW, handed on unchanged; a window procedure can take its
    // object's address from here during WM_NCCREATE.
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    // Height precedes width and y precedes x. CreateWindowExW fills this structure by position, so
    // reordering fields would silently swap values.
    int cy;
    int cx;
    int y;
    int x;
    DWORD style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

// The three leading fields match those of the longer broadcasts, so a receiver reads
// dbch_devicetype here first and only then casts to the full type.
struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// dbcc_name runs on past its declared length, up to dbcc_size bytes in all.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    // wchar_t takes 4 bytes on Linux and macOS, so a 10-character name with its terminator needs
    // 44 bytes from here, not 22.
    wchar_t dbcc_name[1];
};

// Declared but not defined, so callers can pass only a pointer; CreateEventW ignores it.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Recursive, as the system's critical sections are.
struct CRITICAL_SECTION {
    // A thread that enters twice must leave twice before another thread can get in.
    std::recursive_mutex mutex;
};

// Modules and window classes.
HINSTANCE GetModuleHandleW(LPCWSTR moduleName);
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass);

// Windows.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// Messages.
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Events, waits and handles.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// A time-out of 0 only polls. Success on an auto-reset event also clears it, so one signal
// releases one wait.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Removes the handle from the table only: a wait already under way keeps its object alive, and a
// thread behind the handle runs on.
BOOL CloseHandle(HANDLE handle);

void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Threads: the handle is waitable and is signalled when the thread has ended.
using ThreadProc = unsigned (*)(void*);
// Null when the thread cannot be started. The value that the body returns is dropped.
HANDLE BeginThreadEx(ThreadProc body, void* argument);

// Device notification.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, void* filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);

}  // namespace Zarel::platform

