// Window classes, registered per (class name, module instance), and the one module
// the stand-in knows: the executable.

#include "platform/posix/registry.hpp"

#include <algorithm>

namespace Zarel::platform {

using posix::Registry;

HINSTANCE GetModuleHandleW(LPCWSTR moduleName) {
    // The executable's customary image base: fixed and non-null. No other module is known.
    constexpr std::uintptr_t executableModule = 0x400000;
    return moduleName == nullptr ? reinterpret_cast<HINSTANCE>(executableModule) : nullptr;
}

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) ||
        windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr) {
        return 0;
    }
    auto& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    posix::ClassKey key{windowClass->lpszClassName, windowClass->hInstance};
    if (registry.classes.contains(key)) {
        return 0;
    }
    auto& entry = registry.classes[key];
    entry.description = *windowClass;
    entry.description.lpszClassName = nullptr;  // the caller's string need not outlive the call
    entry.description.lpszMenuName = nullptr;
    entry.atom = ++registry.lastAtom;
    return entry.atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (className == nullptr) {
        return FALSE;
    }
    auto& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    posix::ClassKey key{className, instance};
    auto it = registry.classes.find(key);
    if (it == registry.classes.end()) {
        return FALSE;
    }
    const bool inUse = std::ranges::any_of(registry.windows, [&](const auto& w) { return w.second.windowClass == key; });
    if (inUse) {
        return FALSE;
    }
    registry.classes.erase(it);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass) {
    if (className == nullptr || windowClass == nullptr) {
        return FALSE;
    }
    auto& registry = Registry::Instance();
    std::lock_guard lock(registry.mutex);
    auto it = registry.classes.find({className, instance});
    if (it == registry.classes.end()) {
        return FALSE;
    }
    *windowClass = it->second.description;
    windowClass->lpszClassName = className;
    return it->second.atom;
}

}  // namespace Zarel::platform
