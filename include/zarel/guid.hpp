#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Zarel {

// Binary layout of a Windows GUID, so it can be handed to the Win32 API unchanged.
struct Guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};

    friend bool operator==(const Guid&, const Guid&) = default;
};

// The device interface class under which the timing devices' driver exposes them:
// {325DDF96-938C-11D3-9E34-0080C82727F4}.
inline constexpr Guid OrvoDeviceInterfaceGuid{
    0x325DDF96, 0x938C, 0x11D3, {0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4}};

// "{325DDF96-938C-11D3-9E34-0080C82727F4}"
std::string ToString(const Guid& guid);

}  // namespace Zarel
