// Window classes, registered per (class name, module instance), and the one module
// the stand-in knows: the executable.

#include "platform/posix/stand_in_state.hpp"

#include <algorithm>

namespace Zarel::platform {

using posix::StandInState;

// A non-null name gives null, even if it is the executable's own.
HINSTANCE GetModuleHandleW(LPCWSTR moduleName) {
    // The executable's customary image base: fixed and non-null. No other module is known.
    constexpr std::uintptr_t executableModule = 0x400000;
    return moduleName == nullptr ? reinterpret_cast<HINSTANCE>(executableModule) : nullptr;
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    // Checked before the lock is taken, as this needs nothing from the shared state.
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr) {
        return 0;
    }
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    posix::ClassKey key{windowClass->lpszClassName, windowClass->hInstance};
    // A duplicate is refused and the first registration stands. The same name under another
    // instance is a different key and is accepted.
    if (state.classes.contains(key)) {
        return 0;
    }
    auto& entry = state.classes[key];
    entry.description = *windowClass;
    entry.description.lpszClassName = nullptr;  // the caller's string need not outlive the call
    entry.description.lpszMenuName = nullptr;
    // Incremented before use, so the first class gets 0xC001. Unregistering does not give an atom
    // back.
    entry.atom = ++state.lastAtom;
    return entry.atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (className == nullptr) {
        return FALSE;
    }
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    posix::ClassKey key{className, instance};
    auto it = state.classes.find(key);
    if (it == state.classes.end()) {
        return FALSE;
    }
    // A class stays while a window refers to it. CreateWindowExW adds windows under this same
    // mutex, so none can appear between this check and the erase.
    const bool inUse = std::ranges::any_of(state.windows, [&](const auto& w) { return w.second.windowClass == key; });
    if (inUse) {
        return FALSE;
    }
    state.classes.erase(it);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass) {
    if (className == nullptr || windowClass == nullptr) {
        return FALSE;
    }
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    auto it = state.classes.find({className, instance});
    if (it == state.classes.end()) {
        return FALSE;
    }
    *windowClass = it->second.description;
    // The stored name was cleared at registration, so the caller's own pointer is returned and is
    // valid only as long as that string. The menu name stays null.
    windowClass->lpszClassName = className;
    // The atom serves as the true value, so success is non-zero but not equal to TRUE.
    return it->second.atom;
}

}  // namespace Zarel::platform
