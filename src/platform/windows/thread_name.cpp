#include "platform/threads.hpp"
#include "platform/windows_sdk.hpp"

#include <string>

namespace Zarel::platform {

namespace {

// SetThreadDescription exists from Windows 10 1607 on, and mingw-w64 does not declare
// it: looked up in kernel32 (always loaded), so older systems still run the library.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription LookUpSetThreadDescription() {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(::GetProcAddress(kernel32, "SetThreadDescription")));
}

}  // namespace

void SetThreadName(std::string_view name) {
    static const SetDescription setDescription = LookUpSetThreadDescription();
    if (setDescription == nullptr) {
        return;
    }
    const std::wstring wide(name.begin(), name.end());
    setDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace Zarel::platform
