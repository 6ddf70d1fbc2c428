#pragma once

/// @file
/// Zarel::Guid and the timing devices' device interface class.

#include <zarel/export.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace Zarel {

/// A GUID in the binary layout of a Windows GUID, so that it can be handed to the Win32
/// API unchanged. A default-constructed Guid is all zero.
struct Guid {
    std::uint32_t Data1 = 0;                ///< The first 8 hex digits.
    std::uint16_t Data2 = 0;                ///< The next 4 hex digits.
    std::uint16_t Data3 = 0;                ///< The next 4 hex digits.
    std::array<std::uint8_t, 8> Data4{};  ///< The last 16 hex digits, as 8 bytes.

    /// Equal when all 16 bytes are equal.
    friend bool operator==(const Guid&, const Guid&) = default;
};

/// The device interface class under which the timing devices' driver exposes them,
/// {325DDF96-938C-11D3-9E34-0080C82727F4}: the class whose device lists the manager
/// takes and whose arrivals and removals it follows.
inline constexpr Guid OrvoDeviceInterfaceGuid{
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};

/// The registry form of `guid`, in upper case with braces:
/// "{325DDF96-938C-11D3-9E34-0080C82727F4}" for OrvoDeviceInterfaceGuid.
ORVOUSB_EXPORT std::string ToString(const Guid& guid);

}  // namespace Zarel
