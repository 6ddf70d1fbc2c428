#pragma once

// What a timing device is on the wire, in one place: the connection, the backends'
// device matching, the manager and the orvo tool all go by these.

#include <cstdint>
#include <string>
#include <string_view>

namespace Zarel::wire {

// Bulk IN endpoint 1: everything the device sends.
inline constexpr std::uint8_t kReadEndpoint = 0x81;
// Bulk OUT endpoint 1: the commands.
inline constexpr std::uint8_t kWriteEndpoint = 0x01;
// The bytes that each read of the reading thread asks for.
inline constexpr std::uint32_t kReadChunkSize = 16;
// How long one command's write may wait for the device to take it.
inline constexpr std::uint32_t kWriteTimeoutMs = 500;
// The largest transfer the configuration request allows on the pipes.
inline constexpr std::uint32_t kMaximumTransferSize = 4096;
// Ends every line, from the device and to it.
inline constexpr char kLineEnd = '\r';
// Marks a heartbeat line, which the device sends once a second with its time of day.
inline constexpr std::string_view kHeartbeatMarker = "ORVO:";

// The heartbeat line as a device sends it: "ORVO: <count>\r", the count being its time
// of day in tenths of a millisecond.
inline std::string HeartbeatLine(std::int32_t count) {
    return std::string(kHeartbeatMarker) + ' ' + std::to_string(count) + kLineEnd;
}

// A command as OrvoUsb::Send() writes it: ended by a carriage return, one added when
// the text does not end with one.
inline std::string CommandLine(std::string_view command) {
    std::string text(command);
    if (text.empty() || text.back() != kLineEnd) text += kLineEnd;
    return text;
}

}  // namespace Zarel::wire
