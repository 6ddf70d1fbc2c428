/*
 * Passes device and pipe calls on to the one handle that the active backend opened for the object.
 * Each call takes its own shared reference to the handle under the lock and then runs without the
 * lock, so a long read does not keep Close() on another thread from starting, and the handle
 * outlives the call. Without an open handle, calls return NotOpen or an empty device info.
 */
#include <zarel/usbio.hpp>

#include "usbio/backend.hpp"

#include <mutex>

namespace Zarel {

namespace S = UsbioStatusCode;

// The open device's handle, behind a lock: Close() may come from any thread.
struct CUsbIo::Private {
    std::mutex mutex;
    // Null while closed; Open sets it and Close takes it away.
    std::shared_ptr<usbio::DeviceHandle> handle;
};

CUsbIo::CUsbIo() : p_(std::make_unique<Private>()) {}

CUsbIo::~CUsbIo() { Close(); }

DeviceListHandle CUsbIo::CreateDeviceList(const Guid& interfaceClass) {
    return usbio::ActiveBackend().CreateDeviceList(interfaceClass);
}

void CUsbIo::DestroyDeviceList(DeviceListHandle& list) { list.reset(); }

UsbioStatus CUsbIo::Open(int deviceNumber, const DeviceListHandle& list, const Guid& /*interfaceClass*/,
                         bool checkApiVersion) {
    // Held across the backend's Open, so two threads cannot both open a handle for this object.
    std::lock_guard lock(p_->mutex);
    if (p_->handle) return S::AlreadyOpened;
    if (!list || deviceNumber < 0) return S::InvalidParameter;
    // Numbers start at 0: in a list of two, 2 is refused here. Negative ones were refused above,
    // before the cast could turn them into huge values.
    if (static_cast<std::size_t>(deviceNumber) >= list->Count()) return S::NoSuchDeviceInstance;
    std::shared_ptr<usbio::DeviceHandle> opened;
    UsbioStatus status = usbio::ActiveBackend().Open(*list, deviceNumber, checkApiVersion, opened);
    // Stored on success only, so a failed Open can simply be tried again.
    if (status == S::Success) p_->handle = std::move(opened);
    return status;
}

void CUsbIo::Close() {
    std::shared_ptr<usbio::DeviceHandle> handle;
    {
        std::lock_guard lock(p_->mutex);
        // From here new calls get NotOpen, and a second Close finds null and does nothing.
        handle.swap(p_->handle);
    }
    // Outside the lock: closing waits for a transfer that another thread may be running.
    if (handle) handle->Close();
}

bool CUsbIo::IsOpen() const { return Handle() != nullptr; }

std::shared_ptr<usbio::DeviceHandle> CUsbIo::Handle() const {
    std::lock_guard lock(p_->mutex);
    return p_->handle;
}

UsbioStatus CUsbIo::GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR& descriptor) {
    auto handle = Handle();
    return handle ? handle->GetDeviceDescriptor(descriptor) : S::NotOpen;
}

UsbioStatus CUsbIo::SetConfiguration(const USBIO_SET_CONFIGURATION& request) {
    auto handle = Handle();
    return handle ? handle->SetConfiguration(request) : S::NotOpen;
}

UsbioStatus CUsbIo::UnconfigureDevice() {
    auto handle = Handle();
    return handle ? handle->UnconfigureDevice() : S::NotOpen;
}

UsbDeviceInfo CUsbIo::DeviceInfo() const {
    auto handle = Handle();
    return handle ? handle->Info() : UsbDeviceInfo{};
}

// On an object that is already open, the device number, list and version check are ignored, and
// the endpoint is bound on the existing handle. When binding fails, the device stays open.
UsbioStatus CUsbIoPipe::Bind(int deviceNumber, std::uint8_t endpointAddress, const DeviceListHandle& list,
                             const Guid& interfaceClass, bool checkApiVersion) {
    if (!IsOpen()) {
        UsbioStatus status = Open(deviceNumber, list, interfaceClass, checkApiVersion);
        if (status != S::Success) return status;
    }
    // Fetched again, since another thread may have closed the device after the check above.
    auto handle = Handle();
    return handle ? handle->BindPipe(endpointAddress) : S::NotOpen;
}

UsbioStatus CUsbIoPipe::ReadSync(void* buffer, std::uint32_t& byteCount, std::uint32_t timeoutMs) {
    auto handle = Handle();
    // `byteCount` brings the buffer's size in and takes the bytes moved out. It is cleared before
    // the checks, so a refused call for 64 bytes reports 0.
    std::uint32_t requested = byteCount;
    byteCount = 0;
    if (!handle) return S::NotOpen;
    // A null buffer is accepted when nothing is requested.
    if (!buffer && requested > 0) return S::InvalidParameter;
    return handle->ReadSync({static_cast<std::uint8_t*>(buffer), requested}, byteCount, timeoutMs);
}

UsbioStatus CUsbIoPipe::WriteSync(const void* buffer, std::uint32_t& byteCount, std::uint32_t timeoutMs) {
    auto handle = Handle();
    // The same in-and-out use of `byteCount` as in ReadSync.
    std::uint32_t requested = byteCount;
    byteCount = 0;
    if (!handle) return S::NotOpen;
    if (!buffer && requested > 0) return S::InvalidParameter;
    return handle->WriteSync({static_cast<const std::uint8_t*>(buffer), requested}, byteCount, timeoutMs);
}

}  // namespace Zarel
