#pragma once

/// @file
/// Diagnostics: what the library notices but does not throw, handed to the host.

#include <zarel/export.hpp>
#include <zarel/usbio_status.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace Zarel {

/// The kinds of diagnostic the library reports.
enum class DiagnosticKind : int {
    /// A write to a device failed or timed out. Message: "Writer->WriteSync failed.".
    WriteFailed = 1,
    /// A host handler threw on a library thread (a reading thread, the hot-plug thread);
    /// the exception was dropped there. Exception holds its what(); DeviceId is the
    /// device whose reading thread it was. Reported only when a handler is installed.
    HandlerException = 2,
    /// Reads from a device fail and are retried: reported at the first failure of a
    /// run, then with a count of the failures since the last report, at most once a
    /// second and once more when reads work again. Status is the (last) failure's.
    ReadFailing = 3,
    /// A present device was not connected: Message names its path and the reason (the
    /// connection's failure message), Status the USB status of the step that failed.
    /// A device that the manager has connected already is not reported.
    DeviceRefused = 4,
    /// Hot-plug notification could not be set up, or a pass on the hot-plug thread failed.
    HotPlug = 5,
    /// An ORVO_USB_IDS entry could not be read, or the variable read to nothing.
    DeviceFilter = 6,
    /// A device sent a packet larger than the read could take.
    ReadOverflow = 7,
    /// A device's IN endpoint stalled; the stall was cleared.
    EndpointStalled = 8,
    /// A device's clock was set (its time of day jumped); its clock estimate restarted.
    ClockStep = 9,
};

/// One diagnostic. The views are valid only during the handler's call.
struct Diagnostic {
    /// What was noticed.
    DiagnosticKind Kind = DiagnosticKind::WriteFailed;
    /// A sentence for people; for WriteFailed exactly "Writer->WriteSync failed.".
    std::string_view Message;
    /// The OrvoUsbDevice::Id of the device concerned; 0 when none or not known.
    int DeviceId = 0;
    /// The USB status behind it, where there is one.
    std::optional<UsbioStatus> Status;
    /// For HandlerException: the what() of the dropped exception ("" for one that is
    /// not a std::exception).
    std::string_view Exception;
};

/// A diagnostic handler: called on the thread that noticed (a reading thread, the
/// hot-plug thread, or the host's thread in a call); it must not throw (an exception is
/// dropped) and should return quickly, since that thread waits for it. The library holds
/// none of its locks while it calls the handler, so the handler may call into it.
using DiagnosticHandler = std::function<void(const Diagnostic&)>;

/// Takes every diagnostic of the process from now on; an empty handler gives the
/// default back. Without a handler the library prints the one line
/// "Writer->WriteSync failed." on standard output for a failed write, and nothing for
/// any other diagnostic. Safe from any thread; a diagnostic already being reported may
/// still reach the previous handler.
ORVOUSB_EXPORT void SetDiagnosticHandler(DiagnosticHandler handler);

/// The text of a kind, e.g. "WriteFailed".
ORVOUSB_EXPORT std::string_view DiagnosticKindName(DiagnosticKind kind) noexcept;

}  // namespace Zarel
