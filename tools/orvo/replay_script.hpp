#pragma once

// Replay scripts: what one virtual device sends, one directive per line.
//
//   # comment            (blank lines are ignored too)
//   ORVO: 471094000\r    a chunk, delivered by one read (escapes \r \n \t \\ \0 \xHH)
//   @sleep 250           pause before the next directive
//   @status 0xE0002007   the next read returns that status and no data
//   @unplug / @gone      the device is removed ("Device is removed." / "USBD Error: Device gone.")
//
// After the last line the device is unplugged.

#include <zarel/usbio_status.hpp>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo {

// A read returns at most this many bytes, so a chunk is never longer.
inline constexpr std::size_t MaxChunkBytes = 16;

struct ReplayChunk {
    std::string bytes;
    friend bool operator==(const ReplayChunk&, const ReplayChunk&) = default;
};
struct ReplaySleep {
    std::chrono::milliseconds duration{};
    friend bool operator==(const ReplaySleep&, const ReplaySleep&) = default;
};
struct ReplayReadStatus {
    Zarel::UsbioStatus status = 0;
    friend bool operator==(const ReplayReadStatus&, const ReplayReadStatus&) = default;
};
struct ReplayUnplug {
    Zarel::UsbioStatus status = Zarel::UsbioStatusCode::DeviceRemoved;
    friend bool operator==(const ReplayUnplug&, const ReplayUnplug&) = default;
};

using ReplayStep = std::variant<ReplayChunk, ReplaySleep, ReplayReadStatus, ReplayUnplug>;

struct ReplayScript {
    std::vector<ReplayStep> steps;  // always ends with a ReplayUnplug
};

// what() is "<file>:<line>: <fault>", or "<file>: <fault>" when the file cannot be read.
class ReplayScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `fileName` only names the script in error messages.
ReplayScript ParseReplayScript(std::string_view text, std::string_view fileName);
ReplayScript LoadReplayScript(const std::string& path);

}  // namespace orvo
