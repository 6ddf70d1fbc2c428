#pragma once

// A deliberately naive model of what a connection makes of a device's byte stream,
// written apart from the library so that the two can be checked against each other:
// byte by byte, no searching, no shortcuts. Used by the fuzz targets and the tests.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zarel::Reliability {

// Lines from chunks: a line ends at CR; an LF right after a CR of the same chunk is
// dropped; a chunk that is just "O" or "F" ends a line by itself.
class StreamModel {
public:
    void Feed(std::string_view chunk) {
        if (chunk == "O" || chunk == "F") {
            pending_ += chunk;
            EndLine();
            return;
        }
        bool afterLineEnd = false;
        for (char c : chunk) {
            if (c == '\r') {
                EndLine();
                ++lineEnds_;
                afterLineEnd = true;
            } else if (c == '\n' && afterLineEnd) {
                ++droppedLineFeeds_;
                afterLineEnd = false;
            } else {
                pending_ += c;
                afterLineEnd = false;
            }
        }
    }

    const std::vector<std::string>& Lines() const { return lines_; }
    const std::string& Pending() const { return pending_; }
    std::uint64_t LineEnds() const { return lineEnds_; }
    std::uint64_t DroppedLineFeeds() const { return droppedLineFeeds_; }

private:
    void EndLine() {
        lines_.push_back(pending_);
        pending_.clear();
    }

    std::vector<std::string> lines_;
    std::string pending_;
    std::uint64_t lineEnds_ = 0;
    std::uint64_t droppedLineFeeds_ = 0;
};

inline bool ModelIsHeartbeat(std::string_view line) {
    constexpr std::string_view marker = "ORVO:";
    for (std::size_t i = 0; i + marker.size() <= line.size(); ++i)
        if (line.substr(i, marker.size()) == marker) return true;
    return false;
}

// The count of a heartbeat line: from index 6 on, without surrounding white space, an
// optional sign and at least one digit, within the 32-bit signed range.
inline std::optional<std::int32_t> ModelHeartbeatCount(std::string_view line) {
    if (line.size() < 7) return std::nullopt;
    std::string_view text = line.substr(6);
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\xA0';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > 2'147'483'648LL) return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > 2'147'483'647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Tenths of a millisecond as whole milliseconds, halves away from zero. A count/10 that
// ends in .5 is exact in a double, so llround decides every case correctly.
inline std::int64_t ModelMilliseconds(std::int32_t count) { return std::llround(count / 10.0); }

// "HH:MM:SS.t" by taking the parts of |ms| and giving each non-zero part the sign.
inline std::string ModelTimeText(std::int64_t ms) {
    const bool negative = ms < 0;
    const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
    auto part = [&](std::uint64_t value, bool pad) {
        std::string digits = std::to_string(value);
        if (pad && digits.size() < 2) digits.insert(0, "0");
        return (negative && value != 0 ? "-" : "") + digits;
    };
    return part(m / 3'600'000 % 24, true) + ":" + part(m / 60'000 % 60, true) + ":" + part(m / 1'000 % 60, true) + "." +
           part(m % 1'000 / 100, false);
}

// What a connection raises for one line: a line event, a heartbeat, or nothing.
struct ModelEvent {
    enum Kind { Line, Heartbeat } kind;
    std::string text;  // the line, or the heartbeat's time text
    friend bool operator==(const ModelEvent&, const ModelEvent&) = default;
};

inline std::optional<ModelEvent> ModelEventFor(const std::string& line) {
    if (!ModelIsHeartbeat(line)) return ModelEvent{ModelEvent::Line, line};
    if (auto count = ModelHeartbeatCount(line))
        return ModelEvent{ModelEvent::Heartbeat, ModelTimeText(ModelMilliseconds(*count))};
    return std::nullopt;
}

// The events that a connection which read exactly these chunks owes its subscribers.
inline std::vector<ModelEvent> ModelEvents(const std::vector<std::string>& chunks) {
    StreamModel model;
    for (const auto& chunk : chunks) model.Feed(chunk);
    std::vector<ModelEvent> events;
    for (const auto& line : model.Lines())
        if (auto event = ModelEventFor(line)) events.push_back(*event);
    return events;
}

inline bool IsPrefix(const std::vector<ModelEvent>& prefix, const std::vector<ModelEvent>& whole) {
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!(prefix[i] == whole[i])) return false;
    return true;
}

}  // namespace Zarel::Reliability
