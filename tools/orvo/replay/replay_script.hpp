#pragma once

// Replay scripts: what one virtual device sends, one directive per line.
//
//   # comment            (blank lines are ignored too)
//   ORVO: 471094000\r    a chunk, delivered by one read (escapes \r \n \t \\ \0 \xHH)
//   @sleep 250           pause before the next directive
//   @status 0xE0002007   the next read returns that status and no data
//   @unplug / @gone      the device is removed ("Device is removed." / "USBD Error: Device gone.")
//   @stall               from here on the device takes no writes (each runs into its time-out)
//
// After the last line the device is unplugged.

#include <zarel/usbio_status.hpp>

#include <chrono>
#include <optional>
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

struct ReplayStallWrites {
    friend bool operator==(const ReplayStallWrites&, const ReplayStallWrites&) = default;
};

using ReplayStep = std::variant<ReplayChunk, ReplaySleep, ReplayReadStatus, ReplayUnplug, ReplayStallWrites>;

struct ReplayScript {
    std::vector<ReplayStep> steps;  // always ends with a ReplayUnplug
};

// what() is "<file>:<line>: <fault>", or "<file>: <fault>" when the file cannot be read.
class ReplayScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a script one line at a time, in constant memory.
class ReplayParser {
public:
    // `fileName` only names the script in error messages.
    explicit ReplayParser(std::string fileName) : fileName_(std::move(fileName)) {}
    // The step of the next line (without its line end), or nothing for a blank line or
    // a comment. Throws ReplayScriptError "<file>:<line>: <fault>".
    std::optional<ReplayStep> Line(std::string_view line);
    // What a script without @unplug or @gone ends with.
    std::optional<ReplayStep> End() const;
    // "<file>:<line of the last line read>: <fault>"
    ReplayScriptError Fault(const std::string& fault) const;

private:
    std::string fileName_;
    std::size_t lineNumber_ = 0;
    bool unplugged_ = false;
};

ReplayScript ParseReplayScript(std::string_view text, std::string_view fileName);

// The script line that delivers `bytes` as one chunk (at most MaxChunkBytes).
std::string ReplayChunkLine(std::string_view bytes);

}  // namespace orvo
