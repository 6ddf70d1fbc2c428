#pragma once

/// @file
/// Zarel::OrvoUsbException, the one exception type of the library.

#include <stdexcept>
#include <string>

namespace Zarel {

/// Every failure that the library reports by exception.
///
/// `what()` is a fixed message and nothing else; the USB status behind it is not part
/// of it. The messages, by operation:
/// | Operation | Messages |
/// |---|---|
/// | OrvoUsb::Start() | "CPnPNotificator.Initialize failed", "CPnPNotificator.EnableDeviceNotifcation failed.", "Unable to create device list. CreateDeviceList returned NULL." |
/// | OrvoUsbDevice::Create() | "usbIo->Open() failed.", "usbIo->GetDeviceDescriptor() failed.", "Error on configuring device.", "writer->Bind() failed.", "reader->Bind() failed." |
/// | SynchronizationQueue::Invoke() | "SynchronizationQueue stopped" |
/// | SelectUsbBackend(), the first USB operation | the backend's name and why it cannot be used |
///
/// A failed write is no exception: it prints "Writer->WriteSync failed." on standard
/// output.
class OrvoUsbException : public std::runtime_error {
public:
    /// An exception whose what() is `message`.
    explicit OrvoUsbException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Zarel
