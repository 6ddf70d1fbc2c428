/*
 * Loads setupapi.dll and winusb.dll at run time and fills a table with their entry points. The
 * result is a complete table or null, so whoever holds one can call its pointers without checking
 * each. The table owns both modules, so the pointers are valid only while it lives.
 */
#include "usbio/winusb/system_library.hpp"

namespace Zarel::usbio::winusb {

SystemLibrary::SystemLibrary(const wchar_t* name)
    : module_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}

SystemLibrary::~SystemLibrary() {
    // A failed load leaves nothing to free.
    if (module_ != nullptr) ::FreeLibrary(module_);
}

std::unique_ptr<const SystemApi> SystemApi::Load() {
    auto api = std::make_unique<SystemApi>();
    api->setupApi_ = std::make_unique<SystemLibrary>(L"setupapi.dll");
    api->winUsb_ = std::make_unique<SystemLibrary>(L"winusb.dll");
    // Returning here destroys the table, which unloads whichever library did load.
    if (!*api->setupApi_ || !*api->winUsb_) return nullptr;

    const SystemLibrary& setup = *api->setupApi_;
    const SystemLibrary& usb = *api->winUsb_;
    // The declared function gives the pointer its type and the string picks the export. Both must
    // name the same function, because the cast in Find checks nothing.
    api->GetClassDevs = setup.Find<decltype(::SetupDiGetClassDevsW)>("SetupDiGetClassDevsW");
    api->EnumDeviceInterfaces = setup.Find<decltype(::SetupDiEnumDeviceInterfaces)>("SetupDiEnumDeviceInterfaces");
    api->GetDeviceInterfaceDetail =
        setup.Find<decltype(::SetupDiGetDeviceInterfaceDetailW)>("SetupDiGetDeviceInterfaceDetailW");
    // This function handles no text, so its name has no W form.
    api->DestroyDeviceInfoList = setup.Find<decltype(::SetupDiDestroyDeviceInfoList)>("SetupDiDestroyDeviceInfoList");
    api->Initialize = usb.Find<decltype(::WinUsb_Initialize)>("WinUsb_Initialize");
    api->Free = usb.Find<decltype(::WinUsb_Free)>("WinUsb_Free");
    api->GetDescriptor = usb.Find<decltype(::WinUsb_GetDescriptor)>("WinUsb_GetDescriptor");
    api->QueryInterfaceSettings = usb.Find<decltype(::WinUsb_QueryInterfaceSettings)>("WinUsb_QueryInterfaceSettings");
    api->QueryPipe = usb.Find<decltype(::WinUsb_QueryPipe)>("WinUsb_QueryPipe");
    api->GetCurrentAlternateSetting =
        usb.Find<decltype(::WinUsb_GetCurrentAlternateSetting)>("WinUsb_GetCurrentAlternateSetting");
    api->SetCurrentAlternateSetting =
        usb.Find<decltype(::WinUsb_SetCurrentAlternateSetting)>("WinUsb_SetCurrentAlternateSetting");
    api->ReadPipe = usb.Find<decltype(::WinUsb_ReadPipe)>("WinUsb_ReadPipe");
    api->WritePipe = usb.Find<decltype(::WinUsb_WritePipe)>("WinUsb_WritePipe");
    api->GetOverlappedResult = usb.Find<decltype(::WinUsb_GetOverlappedResult)>("WinUsb_GetOverlappedResult");
    api->ResetPipe = usb.Find<decltype(::WinUsb_ResetPipe)>("WinUsb_ResetPipe");

    // One absent entry point refuses the whole table. A new one must be added to the struct, the
    // lookups above and this check, or a null pointer could be called.
    const bool complete = api->GetClassDevs && api->EnumDeviceInterfaces && api->GetDeviceInterfaceDetail &&
                          api->DestroyDeviceInfoList && api->Initialize && api->Free && api->GetDescriptor &&
                          api->QueryInterfaceSettings && api->QueryPipe && api->GetCurrentAlternateSetting &&
                          api->SetCurrentAlternateSetting && api->ReadPipe && api->WritePipe &&
                          api->GetOverlappedResult && api->ResetPipe;
    if (!complete) return nullptr;
    // Becomes a pointer to const, so holders cannot change the table after Load.
    return api;
}

}  // namespace Zarel::usbio::winusb
