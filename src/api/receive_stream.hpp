#pragma once

// Decoding of a timing device's byte stream: chunks joined into lines, the one-byte
// replies, and heartbeat lines with the device's time of day. No threads, no USB.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zarel::detail {

inline constexpr char kLineEnd = '\r';
inline constexpr std::string_view kHeartbeatMarker = "ORVO:";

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

inline bool IsHeartbeatLine(std::string_view line) { return line.find(kHeartbeatMarker) != std::string_view::npos; }

// The heartbeat count of a line: the text from its seventh character on, without
// surrounding white space, as a signed 32-bit decimal number. nullopt when the
// line is too short or the text is no such number.
std::optional<std::int32_t> ParseHeartbeatCount(std::string_view line);

// A count in tenths of a millisecond, as whole milliseconds rounded half away from zero.
std::int64_t HeartbeatMilliseconds(std::int32_t count);

// "HH:MM:SS.t" for a duration, hours taken modulo 24; negative parts keep their sign.
std::string FormatTimeOfDay(std::int64_t milliseconds);

template <class OnLine>
void LineAssembler::Feed(std::string_view chunk, OnLine&& onLine) {
    if (chunk == "O" || chunk == "F") {
        const char reply[2] = {chunk[0], kLineEnd};
        Feed(std::string_view(reply, 2), onLine);
        return;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = chunk.find(kLineEnd, start)) != std::string_view::npos;) {
        std::string_view piece = chunk.substr(start, end - start);
        if (pending_.empty()) {
            onLine(piece);
        } else {
            pending_.append(piece);
            onLine(std::string_view(pending_));
            EndPendingLine();
        }
        start = end + 1;
        if (start < chunk.size() && chunk[start] == '\n') ++start;
    }
    pending_.append(chunk.substr(start));
}

inline void LineAssembler::EndPendingLine() {
    if (pending_.capacity() > kKeptCapacity) {
        std::string().swap(pending_);
    } else {
        pending_.clear();
    }
}

}  // namespace Zarel::detail
