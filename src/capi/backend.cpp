/*
 * C entry points for the library's version, USB backend choice and device filter. They check
 * arguments and translate between the C and C++ types before calling the library. Functions that
 * return orvo_error report a bad argument that way and make their library calls inside Guard; the
 * backend queries without an error code answer an unknown backend with an empty string or 0.
 */
#include "capi/errors.hpp"

#include <zarel/usb_backend.hpp>
#include <zarel/usbio_status.hpp>
#include <zarel/version.hpp>

#include <vector>

namespace Zarel::capi {
namespace {

// Switches on the raw value because a C caller can pass a number that names no backend. On false,
// kind is left unassigned and must not be read.
bool ToKind(const orvo_backend& backend, UsbBackendKind& kind) {
    switch (RawValue(backend)) {
        case ORVO_BACKEND_SIM: kind = UsbBackendKind::Simulated; return true;
        case ORVO_BACKEND_LIBUSB: kind = UsbBackendKind::Libusb; return true;
        case ORVO_BACKEND_WINUSB: kind = UsbBackendKind::WinUsb; return true;
    }
    return false;
}

orvo_backend FromKind(UsbBackendKind kind) {
    switch (kind) {
        case UsbBackendKind::Simulated: return ORVO_BACKEND_SIM;
        case UsbBackendKind::Libusb: return ORVO_BACKEND_LIBUSB;
        case UsbBackendKind::WinUsb: return ORVO_BACKEND_WINUSB;
    }
    return ORVO_BACKEND_SIM;
}

}  // namespace
}  // namespace Zarel::capi

using namespace Zarel;
using namespace Zarel::capi;

extern "C" {

const char* orvo_usb_status_text(uint32_t status) { return UsbioStatusText(status); }

void orvo_version(int* major, int* minor, int* patch) {
    const Version version = GetVersion();
    // Each pointer may be null, so a caller can ask for just some of the parts.
    if (major) *major = version.Major;
    if (minor) *minor = version.Minor;
    if (patch) *patch = version.Patch;
}

const char* orvo_version_string(void) { return GetVersion().String; }

orvo_error orvo_select_backend(orvo_backend backend) {
    UsbBackendKind kind;
    if (!ToKind(backend, kind)) return InvalidArgument("orvo_select_backend", "unknown backend.");
    return Guard([&] { SelectUsbBackend(kind); });
}

orvo_error orvo_active_backend(orvo_backend* backend) {
    if (!backend) return NullArgument("orvo_active_backend", "backend");
    // If the query throws, *backend keeps its previous value.
    return Guard([&] { *backend = FromKind(ActiveUsbBackend()); });
}

const char* orvo_backend_name(orvo_backend backend) {
    UsbBackendKind kind;
    // The names are literals: zero-terminated.
    return ToKind(backend, kind) ? UsbBackendName(kind).data() : "";
}

int orvo_backend_available(orvo_backend backend) {
    UsbBackendKind kind;
    return ToKind(backend, kind) && UsbBackendAvailable(kind) ? 1 : 0;
}

orvo_error orvo_set_device_filter(const orvo_usb_id* ids, size_t count) {
    // Null is accepted with a count of 0, which passes on an empty filter.
    if (!ids && count) return NullArgument("orvo_set_device_filter", "ids");
    return Guard([&] {
        // Built in full before the call, so a failed allocation leaves the current filter in
        // place.
        std::vector<UsbId> filter;
        filter.reserve(count);
        for (std::size_t i = 0; i < count; ++i) filter.push_back({ids[i].vendor_id, ids[i].product_id});
        SetUsbDeviceFilter(std::move(filter));
    });
}

orvo_error orvo_get_device_filter(orvo_usb_id* ids, size_t capacity, size_t* count) {
    if (!count) return NullArgument("orvo_get_device_filter", "count");
    // Null with a capacity of 0 asks for the count alone.
    if (!ids && capacity) return NullArgument("orvo_get_device_filter", "ids");
    return Guard([&] {
        const auto filter = UsbDeviceFilter();
        // Copies no more than fits, while *count gets the full size: with 5 filter entries and a
        // capacity of 2, two are written and *count is 5, which tells the caller how much room it
        // needs.
        for (std::size_t i = 0; i < filter.size() && i < capacity; ++i) ids[i] = {filter[i].VendorId, filter[i].ProductId};
        *count = filter.size();
    });
}

}  // extern "C"
