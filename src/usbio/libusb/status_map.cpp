/*
 * Translates libusb's two result numberings, the codes its calls return and the final status of a
 * transfer, into the one status set of the access layer. Both functions are plain switches without
 * state, and a value that has no case becomes BackendFailure, never Success.
 */
#include "usbio/libusb/status_map.hpp"

#include <libusb.h>

namespace Zarel::usbio::libusb {

namespace S = UsbioStatusCode;

UsbioStatus StatusFromError(int libusbError) {
    switch (libusbError) {
        case LIBUSB_SUCCESS: return S::Success;
        case LIBUSB_ERROR_IO: return S::IoError;
        case LIBUSB_ERROR_INVALID_PARAM: return S::InvalidParameter;
        case LIBUSB_ERROR_ACCESS: return S::AccessDenied;
        case LIBUSB_ERROR_NO_DEVICE: return S::DeviceGone;
        // Shares InvalidParameter with LIBUSB_ERROR_INVALID_PARAM, so a caller can't tell the two
        // apart afterwards.
        case LIBUSB_ERROR_NOT_FOUND: return S::InvalidParameter;
        case LIBUSB_ERROR_BUSY: return S::Busy;
        case LIBUSB_ERROR_TIMEOUT: return S::Timeout;
        case LIBUSB_ERROR_OVERFLOW: return S::Overflow;
        case LIBUSB_ERROR_PIPE: return S::PipeStalled;
        case LIBUSB_ERROR_INTERRUPTED: return S::Cancelled;
        case LIBUSB_ERROR_NO_MEM: return S::OutOfMemory;
        case LIBUSB_ERROR_NOT_SUPPORTED: return S::NotSupported;
        // Also takes positive values, such as the byte count a libusb control transfer returns:
        // handle those before calling.
        default: return S::BackendFailure;
    }
}

// Kept apart from StatusFromError because the numberings meet only at 0: transfer statuses count
// upwards, so there a timeout would come out as BackendFailure.
UsbioStatus StatusFromTransfer(int transferStatus) {
    switch (transferStatus) {
        case LIBUSB_TRANSFER_COMPLETED: return S::Success;
        case LIBUSB_TRANSFER_TIMED_OUT: return S::Timeout;
        case LIBUSB_TRANSFER_CANCELLED: return S::Cancelled;
        case LIBUSB_TRANSFER_STALL: return S::PipeStalled;
        case LIBUSB_TRANSFER_NO_DEVICE: return S::DeviceGone;
        case LIBUSB_TRANSFER_OVERFLOW: return S::Overflow;
        case LIBUSB_TRANSFER_ERROR: return S::IoError;
        default: return S::BackendFailure;
    }
}

}  // namespace Zarel::usbio::libusb
