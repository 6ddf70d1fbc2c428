#pragma once

// Decoding of a timing device's byte stream: chunks joined into lines, the one-byte
// replies, and heartbeat lines with the device's time of day. No threads, no USB.

#include "base/device_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace Zarel::detail {

using wire::kHeartbeatMarker;
using wire::kLineEnd;

// Joins the chunks that a device sends into lines ended by a carriage return.
// Every line of a chunk is delivered, in order; what follows the last carriage
// return stays pending for the next chunk. A line feed right after a carriage
// return in the same chunk is dropped, so CR LF endings give clean lines.
// The single-byte replies "O" and "F" end a line by themselves.
class LineAssembler {
public:
    // Calls onLine(std::string_view line) for each complete line. The view is valid
    // only during the call. onLine must not throw.
    template <class OnLine>
    void Feed(std::string_view chunk, OnLine&& onLine);

    const std::string& Pending() const { return pending_; }

    // Pending text above this size is given back once its line has been raised, so one
    // long line does not pin its memory for the life of the connection.
    static constexpr std::size_t kKeptCapacity = 4096;

private:
    void EndPendingLine();

    std::string pending_;  // never holds a carriage return
};

// True when the marker stands anywhere in the line. Runs for every line: a memchr for
// its first letter, then the other four compared in place.
inline bool IsHeartbeatLine(std::string_view line) {
    constexpr std::size_t kSize = kHeartbeatMarker.size();
    if (line.size() < kSize) return false;
    if (std::memcmp(line.data(), kHeartbeatMarker.data(), kSize) == 0) return true;  // where devices put it
    const char* at = line.data();
    const char* const lastStart = line.data() + (line.size() - kSize);
    while ((at = static_cast<const char*>(std::memchr(at, kHeartbeatMarker[0], static_cast<std::size_t>(lastStart - at) + 1)))) {
        if (std::memcmp(at + 1, kHeartbeatMarker.data() + 1, kSize - 1) == 0) return true;
        if (at++ == lastStart) break;
    }
    return false;
}

// The heartbeat count of a line: the text from its seventh character on, without
// surrounding white space, as a signed 32-bit decimal number. nullopt when the
// line is too short or the text is no such number.
bool ParseHeartbeatCount(std::string_view line, std::int32_t& count);
inline std::optional<std::int32_t> ParseHeartbeatCount(std::string_view line) {
    std::int32_t count;
    return ParseHeartbeatCount(line, count) ? std::optional<std::int32_t>(count) : std::nullopt;
}

// A count in tenths of a millisecond, as whole milliseconds rounded half away from zero.
inline std::int64_t HeartbeatMilliseconds(std::int32_t count) {
    const std::int64_t c = count;
    return c >= 0 ? (c + 5) / 10 : (c - 5) / 10;
}

// "HH:MM:SS.t" for a duration, hours taken modulo 24; negative parts keep their sign.
std::string FormatTimeOfDay(std::int64_t milliseconds);

// The same text written into `out` (at least kTimeOfDayCapacity characters), without
// allocating; returns its length.
inline constexpr std::size_t kTimeOfDayCapacity = 16;
std::size_t WriteTimeOfDay(std::int64_t milliseconds, char* out);

template <class OnLine>
void LineAssembler::Feed(std::string_view chunk, OnLine&& onLine) {
    if (chunk.size() == 1 && (chunk[0] == 'O' || chunk[0] == 'F')) {
        const char reply[2] = {chunk[0], kLineEnd};
        Feed(std::string_view(reply, 2), onLine);
        return;
    }
    const char* at = chunk.data();
    const char* const end = at + chunk.size();
    while (at != end) {
        const auto* lineEnd = static_cast<const char*>(std::memchr(at, kLineEnd, static_cast<std::size_t>(end - at)));
        if (!lineEnd) break;
        const std::string_view piece(at, static_cast<std::size_t>(lineEnd - at));
        if (pending_.empty()) {
            onLine(piece);
        } else {
            pending_.append(piece);
            onLine(std::string_view(pending_));
            EndPendingLine();
        }
        at = lineEnd + 1;
        if (at != end && *at == '\n') ++at;
    }
    if (at != end) pending_.append(at, static_cast<std::size_t>(end - at));
}

inline void LineAssembler::EndPendingLine() {
    if (pending_.capacity() > kKeptCapacity) {
        std::string().swap(pending_);
    } else {
        pending_.clear();
    }
}

}  // namespace Zarel::detail
