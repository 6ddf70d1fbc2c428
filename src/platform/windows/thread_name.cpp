#include "platform/win32.hpp"

#include <string>

// Older mingw-w64 headers lack this declaration; the import library has it.
extern "C" __declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);

namespace Zarel::platform {

void SetThreadName(std::string_view name) {
    const std::wstring wide(name.begin(), name.end());
    SetThreadDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace Zarel::platform
