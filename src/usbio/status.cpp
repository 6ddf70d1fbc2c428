/*
 * Maps a status code to a fixed English sentence through a single switch. The texts are string
 * literals: the pointer stays valid for the whole run and must not be freed.
 */
#include <zarel/usbio_status.hpp>

namespace Zarel {

const char* UsbioStatusText(UsbioStatus status) {
    namespace S = UsbioStatusCode;
    switch (status) {
        case S::Success: return "No error.";
        case S::AlreadyConfigured: return "USB device is already configured.";
        // Separate from DeviceGone below: virtual devices start with this status as their
        // goneStatus, while the WinUSB backend marks a session gone on DeviceGone.
        case S::DeviceRemoved: return "Device is removed.";
        case S::Timeout: return "The request has been timed out.";
        case S::VersionMismatch: return "The driver's interface version is not supported.";
        case S::NoSuchDeviceInstance: return "No such device instance.";
        case S::AlreadyOpened: return "The device is already opened.";
        case S::DeviceGone: return "USBD Error: Device gone.";
        case S::Cancelled: return "The request has been cancelled.";
        case S::NotOpen: return "The handle is not open.";
        case S::InvalidParameter: return "Invalid parameter.";
        case S::AccessDenied: return "Access denied: no permission to open the device.";
        case S::Busy: return "The device or interface is busy.";
        case S::PipeStalled: return "The endpoint is stalled.";
        case S::IoError: return "Input/output error.";
        case S::Overflow: return "The device sent more data than requested.";
        case S::NotSupported: return "The operation is not supported.";
        case S::OutOfMemory: return "Out of memory.";
        case S::BackendFailure: return "The USB backend failed.";
        // Any code without a case ends here, so the result is never null. A newly added status
        // reads as unknown until it gets its own case.
        default: return "Unknown USB status.";
    }
}

}  // namespace Zarel
