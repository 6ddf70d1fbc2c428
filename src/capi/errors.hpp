#pragma once

// Turning every C++ failure into an orvo_error and this thread's last message: no
// exception may cross the C boundary.

#include <zarel/orvousb.h>

#include "base/forced_unwind.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace Zarel::capi {

// The host's dispatch target reported that it did not run the work.
class DispatchFailed : public std::runtime_error {
public:
    DispatchFailed() : std::runtime_error("The dispatch target did not run the callback.") {}
};

// The value a C caller passed for an enumeration, read as the integer it is: in C any
// int fits an enum, while a C++ load of a value outside its enumerators is undefined.
template <class Enum>
int RawValue(const Enum& value) noexcept {
    static_assert(sizeof(Enum) == sizeof(int));
    int raw;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

// Records the failure for orvo_last_error_message() / orvo_last_error_status().
orvo_error Fail(orvo_error code, std::string_view message, std::uint32_t status = 0) noexcept;

// The failure in flight, from inside a catch block.
orvo_error FailFromCurrentException() noexcept;

// Runs `body` (returning void), mapping any exception to an error code; a thread that
// is cancelled or exits meanwhile goes on unwinding.
template <class Body>
orvo_error Guard(Body&& body) {
    try {
        body();
        return ORVO_OK;
    } catch (...) {
        if (IsForcedUnwind()) throw;
        return FailFromCurrentException();
    }
}

// "orvo_device_send: device is null." and #ORVO_ERROR_INVALID_ARGUMENT.
orvo_error NullArgument(std::string_view function, std::string_view argument) noexcept;

// An #ORVO_ERROR_INVALID_ARGUMENT with "<function>: <what>".
orvo_error InvalidArgument(std::string_view function, std::string_view what) noexcept;

}  // namespace Zarel::capi
