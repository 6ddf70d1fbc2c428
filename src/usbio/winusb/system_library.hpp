#pragma once

// The system libraries that the WinUSB backend uses, loaded on first use from the
// system folder only (never from the application's folder or the current one), with
// their entry points looked up by name.

#include "platform/windows_sdk.hpp"
#include <setupapi.h>
#include <winusb.h>

#include <memory>

namespace Zarel::usbio::winusb {

// Owns a loaded module.
class SystemLibrary {
public:
    // Loads `name` from the system folder; empty when that fails.
    explicit SystemLibrary(const wchar_t* name);
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;
    ~SystemLibrary();

    explicit operator bool() const { return module_ != nullptr; }

    // The entry point `name` as a pointer of the declared function's type; null when absent.
    template <typename Function>
    Function* Find(const char* name) const {
        if (module_ == nullptr) return nullptr;
        // Through a generic function pointer type: no warning, no object pointer.
        return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(::GetProcAddress(module_, name)));
    }

private:
    HMODULE module_ = nullptr;
};

// The entry points of setupapi.dll and winusb.dll, typed as the SDK declares them.
struct SystemApi {
    decltype(::SetupDiGetClassDevsW)* GetClassDevs = nullptr;
    decltype(::SetupDiEnumDeviceInterfaces)* EnumDeviceInterfaces = nullptr;
    decltype(::SetupDiGetDeviceInterfaceDetailW)* GetDeviceInterfaceDetail = nullptr;
    decltype(::SetupDiDestroyDeviceInfoList)* DestroyDeviceInfoList = nullptr;

    decltype(::WinUsb_Initialize)* Initialize = nullptr;
    decltype(::WinUsb_Free)* Free = nullptr;
    decltype(::WinUsb_GetDescriptor)* GetDescriptor = nullptr;
    decltype(::WinUsb_QueryInterfaceSettings)* QueryInterfaceSettings = nullptr;
    decltype(::WinUsb_QueryPipe)* QueryPipe = nullptr;
    decltype(::WinUsb_GetCurrentAlternateSetting)* GetCurrentAlternateSetting = nullptr;
    decltype(::WinUsb_SetCurrentAlternateSetting)* SetCurrentAlternateSetting = nullptr;
    decltype(::WinUsb_ReadPipe)* ReadPipe = nullptr;
    decltype(::WinUsb_WritePipe)* WritePipe = nullptr;
    decltype(::WinUsb_GetOverlappedResult)* GetOverlappedResult = nullptr;
    decltype(::WinUsb_ResetPipe)* ResetPipe = nullptr;

    // Loads both libraries; null when either one or any entry point is missing.
    static std::unique_ptr<const SystemApi> Load();

private:
    std::unique_ptr<SystemLibrary> setupApi_;
    std::unique_ptr<SystemLibrary> winUsb_;
};

}  // namespace Zarel::usbio::winusb
