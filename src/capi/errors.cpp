/*
 * Keeps a last-failure record per thread and turns C++ exceptions into C error codes. Every
 * failure recorded here goes through Fail, which stores text and status and returns the code, so a
 * caller can record and return in one statement. The query functions read the same record; a
 * success does not clear it.
 */
#include "capi/errors.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include "base/thread_owned.hpp"

#include <new>
#include <string>

namespace Zarel::capi {

struct LastError {
    std::string message;
    std::uint32_t status = 0;
};

namespace {



orvo_error FromCxxCode(OrvoUsbErrorCode code) {
    switch (code) {
        case OrvoUsbErrorCode::UsbStatus: return ORVO_ERROR_USB_STATUS;
        case OrvoUsbErrorCode::DeviceList: return ORVO_ERROR_DEVICE_LIST;
        case OrvoUsbErrorCode::NotificationSetup: return ORVO_ERROR_NOTIFICATION_SETUP;
        case OrvoUsbErrorCode::NotificationRegistration: return ORVO_ERROR_NOTIFICATION_REGISTRATION;
        case OrvoUsbErrorCode::Backend: return ORVO_ERROR_BACKEND;
        case OrvoUsbErrorCode::Thread: return ORVO_ERROR_THREAD;
        case OrvoUsbErrorCode::QueueStopped: return ORVO_ERROR_QUEUE_STOPPED;
        case OrvoUsbErrorCode::InvalidArgument: return ORVO_ERROR_INVALID_ARGUMENT;
    }
    // A code newer than this interface: still a failure with its exact message.
    return ORVO_ERROR_INTERNAL;
}

}  // namespace

LastError& ThisThread() { return ThreadOwned<LastError>(); }

orvo_error Fail(orvo_error code, std::string_view message, std::uint32_t status) noexcept {
    LastError& last = ThisThread();
    try {
        last.message.assign(message);
    } catch (...) {
        last.message.clear();  // no room for the text; the code still tells
    }
    // Overwritten even with 0, so a failure without a USB status does not show that of an earlier
    // one.
    last.status = status;
    return code;
}

orvo_error FailFromCurrentException() noexcept {
    try {
        // Rethrows the exception being handled to sort it by type; with none in flight this would
        // end in std::terminate.
        throw;
    } catch (const OrvoUsbException& e) {
        return Fail(FromCxxCode(e.Code()), e.what(), e.Status());
    } catch (const DispatchFailed& e) {
        // DispatchFailed is a std::runtime_error, so this clause must stand before the one for
        // std::exception.
        return Fail(ORVO_ERROR_DISPATCH, e.what());
    } catch (const std::bad_alloc&) {
        return Fail(ORVO_ERROR_NO_MEMORY, "Out of memory.");
    } catch (const std::exception& e) {
        return Fail(ORVO_ERROR_INTERNAL, e.what());
    } catch (...) {
        return Fail(ORVO_ERROR_INTERNAL, "An unknown failure inside the library.");
    }
}

orvo_error InvalidArgument(std::string_view function, std::string_view what) noexcept {
    try {
        std::string message(function);
        message.append(": ").append(what);
        return Fail(ORVO_ERROR_INVALID_ARGUMENT, message);
    } catch (...) {
        // No memory to join the two: the function name alone still tells where the argument was
        // refused.
        return Fail(ORVO_ERROR_INVALID_ARGUMENT, function);
    }
}

// Builds the text in two steps: for "orvo_event_queue_take" and "queue" it makes "queue is null.",
// then InvalidArgument puts the function name and a colon in front.
orvo_error NullArgument(std::string_view function, std::string_view argument) noexcept {
    try {
        return InvalidArgument(function, std::string(argument) + " is null.");
    } catch (...) {
        return Fail(ORVO_ERROR_INVALID_ARGUMENT, function);
    }
}

}  // namespace Zarel::capi

using namespace Zarel::capi;

extern "C" {

const char* orvo_strerror(orvo_error code) {
    // Read as a plain int, since a C caller may pass a number that is no enumerator; it then
    // reaches the last return.
    switch (RawValue(code)) {
        case ORVO_OK: return "Success.";
        case ORVO_ERROR_USB_STATUS: return "A USB operation failed.";
        case ORVO_ERROR_DEVICE_LIST: return "The device list could not be taken.";
        case ORVO_ERROR_NOTIFICATION_SETUP: return "Hot-plug notification could not be started.";
        case ORVO_ERROR_NOTIFICATION_REGISTRATION: return "Hot-plug notification could not be registered.";
        case ORVO_ERROR_BACKEND: return "The USB backend cannot be used.";
        case ORVO_ERROR_THREAD: return "A library thread could not be started.";
        case ORVO_ERROR_QUEUE_STOPPED: return "The synchronization queue was stopped.";
        case ORVO_ERROR_INVALID_ARGUMENT: return "An argument was null or out of range.";
        case ORVO_ERROR_DISPATCH: return "The dispatch target did not run the callback.";
        case ORVO_ERROR_NO_MEMORY: return "Out of memory.";
        case ORVO_ERROR_INTERNAL: return "A failure inside the library.";
    }
    return "Unknown error code.";
}

// Points into this thread's record: the next failure recorded on the thread may overwrite or move
// the text, so a host that keeps it must copy it. Empty before the first failure.
const char* orvo_last_error_message(void) { return ThisThread().message.c_str(); }

uint32_t orvo_last_error_status(void) { return ThisThread().status; }

}  // extern "C"
