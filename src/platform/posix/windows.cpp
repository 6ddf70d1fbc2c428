// Windows: owned by the thread that creates them, each with a pointer-sized user slot.
// Creation and destruction run their messages through the window procedure at once.

#include "platform/posix/stand_in_state.hpp"

#include <algorithm>

namespace Zarel::platform {

using posix::StandInState;

// Enters the window in the table under the mutex, then releases it to run the creation messages,
// because the procedure may call functions here that lock the same non-recursive mutex.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
    if (className == nullptr) {
        return nullptr;
    }
    auto& state = StandInState::Instance();
    HWND window = nullptr;
    {
        std::lock_guard lock(state.mutex);
        auto windowClass = state.classes.find({className, instance});
        // The class is looked up first, so a call with an unknown class does not use up a pending
        // fault.
        if (windowClass == state.classes.end() || state.ConsumeFault(posix::Fault::CreateWindow)) {
            return nullptr;
        }
        window = state.NewHandle<HWND>();
        // The entry must exist before WM_NCCREATE is sent: CallWindowProcedure looks the window
        // up, and the procedure may already store its user data.
        state.windows[window] = posix::Window{
            .windowClass = windowClass->first,
            .title = windowName != nullptr ? windowName : L"",
            .procedure = windowClass->second.description.lpfnWndProc,
            .ownerThread = std::this_thread::get_id(),
            .ownerQueue = posix::CurrentThreadQueue(),
        };
    }
    // Lives on this stack frame, so a procedure must copy what it needs before it returns.
    CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, style, windowName, className, exStyle};
    const auto createParam = reinterpret_cast<LPARAM>(&create);
    // The two messages refuse differently: WM_NCCREATE with 0, WM_CREATE with -1. A refused
    // WM_NCCREATE means that WM_CREATE is not sent.
    if (posix::CallWindowProcedure(window, WM_NCCREATE, 0, createParam) == FALSE ||
        posix::CallWindowProcedure(window, WM_CREATE, 0, createParam) == -1) {
        // The procedure still gets WM_DESTROY and WM_NCDESTROY after a refusal, so its clean-up
        // must cope with a half-made window.
        DestroyWindow(window);
        return nullptr;
    }
    return window;
}

BOOL DestroyWindow(HWND window) {
    auto& state = StandInState::Instance();
    {
        std::lock_guard lock(state.mutex);
        auto* entry = state.WindowOf(window);
        // Only the owner thread may destroy a window; an unknown handle fails the same way.
        if (entry == nullptr || entry->ownerThread != std::this_thread::get_id()) {
            return FALSE;
        }
        // A procedure that calls DestroyWindow again while handling WM_DESTROY ends here, without
        // a second round of messages.
        if (entry->destroying) {
            return TRUE;
        }
        entry->destroying = true;
    }
    // The entry stays in the table through both messages, so the procedure can still read its user
    // data; WM_NCDESTROY is the place to release it.
    posix::CallWindowProcedure(window, WM_DESTROY, 0, 0);
    posix::CallWindowProcedure(window, WM_NCDESTROY, 0, 0);

    std::lock_guard lock(state.mutex);
    // Looked up afresh, since the mutex was free while the procedure ran and the earlier pointer
    // may be stale.
    if (auto* entry = state.WindowOf(window)) {
        // Messages still queued for the window die with it.
        std::erase_if(entry->ownerQueue->posted, [&](const MSG& m) { return m.hwnd == window; });
        state.windows.erase(window);
    }
    return TRUE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_NCCREATE:
        // Lets creation go on; the default answer of 0 would make CreateWindowExW fail.
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    default:
        return 0;
    }
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    auto* entry = state.WindowOf(window);
    if (entry == nullptr || index != GWLP_USERDATA) {
        return 0;
    }
    // Returns the previous value. The slot starts at 0, so a first successful store also returns
    // 0, just as a failure does.
    return std::exchange(entry->userData, value);
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    auto* entry = state.WindowOf(window);
    if (entry == nullptr || index != GWLP_USERDATA) {
        return 0;
    }
    return entry->userData;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    // A null argument matches everything; names are compared exactly, case included. The map is
    // ordered by handle and handle values grow, so the oldest match wins.
    auto found = std::ranges::find_if(state.windows, [&](const auto& entry) {
        const auto& window = entry.second;
        return (className == nullptr || window.windowClass.first == className) &&
               (windowName == nullptr || window.title == windowName);
    });
    return found == state.windows.end() ? nullptr : found->first;
}

}  // namespace Zarel::platform
