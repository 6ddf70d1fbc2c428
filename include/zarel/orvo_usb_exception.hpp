#pragma once

/// @file
/// Zarel::OrvoUsbException, the one exception type of the library, and its codes.

#include <zarel/export.hpp>
#include <zarel/usbio_status.hpp>

#include <stdexcept>
#include <string>

namespace Zarel {

/// What made an operation fail, for a host that branches on it. `what()` stays the
/// exact message; the code says the same in a form a program can test.
enum class OrvoUsbErrorCode : int {
    /// A USB operation returned a failing status: OrvoUsbException::Status() has it.
    /// Every OrvoUsbDevice::Create() failure at a USB step.
    UsbStatus = 1,
    /// The device list could not be taken ("Unable to create device list. ...").
    DeviceList = 2,
    /// The notification window's thread did not start or report back
    /// ("CPnPNotificator.Initialize failed").
    NotificationSetup = 3,
    /// The window could not be registered for device notifications
    /// ("CPnPNotificator.EnableDeviceNotifcation failed.").
    NotificationRegistration = 4,
    /// The USB backend cannot be chosen or is not built in (SelectUsbBackend(),
    /// ORVO_USB_BACKEND).
    Backend = 5,
    /// A library thread could not be started.
    Thread = 6,
    /// A SynchronizationQueue was stopped before it ran the call.
    QueueStopped = 7,
    /// An argument was out of range (a simulated device that does not exist, ...).
    InvalidArgument = 8,
};

/// Every failure that the library reports by exception.
///
/// `what()` is a fixed message and nothing else; the USB status behind it is not part
/// of it, but Status() gives it and Code() says what kind of failure it was. The
/// messages, by operation:
/// | Operation | Messages | Code() |
/// |---|---|---|
/// | OrvoUsb::Start() | "CPnPNotificator.Initialize failed" | NotificationSetup |
/// | OrvoUsb::Start() | "CPnPNotificator.EnableDeviceNotifcation failed." | NotificationRegistration |
/// | OrvoUsb::Start() | "Unable to create device list. CreateDeviceList returned NULL." | DeviceList |
/// | OrvoUsbDevice::Create() | "usbIo->Open() failed.", "usbIo->GetDeviceDescriptor() failed.", "Error on configuring device.", "writer->Bind() failed.", "reader->Bind() failed." | UsbStatus |
/// | OrvoUsbDevice::Create() | `Unable to start the thread "Read".` | Thread |
/// | SynchronizationQueue::Invoke() | "SynchronizationQueue stopped" | QueueStopped |
/// | SelectUsbBackend(), the first USB operation | the backend's name and why it cannot be used | Backend |
///
/// A failed write is no exception: it is reported as a diagnostic (diagnostics.hpp),
/// which by default prints "Writer->WriteSync failed." on standard output.
class ORVOUSB_EXPORT OrvoUsbException : public std::runtime_error {
public:
    /// An exception whose what() is `message`; `status` is the USB status behind it,
    /// 0 when there is none.
    explicit OrvoUsbException(const std::string& message, OrvoUsbErrorCode code = OrvoUsbErrorCode::UsbStatus,
                              UsbioStatus status = 0)
        : std::runtime_error(message), code_(code), status_(status) {}

    /// What kind of failure this is.
    OrvoUsbErrorCode Code() const noexcept { return code_; }
    /// The USB status that caused it (Code() is UsbStatus), else 0.
    UsbioStatus Status() const noexcept { return status_; }

private:
    OrvoUsbErrorCode code_;
    UsbioStatus status_;
};

}  // namespace Zarel
