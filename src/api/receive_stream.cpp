#include "api/receive_stream.hpp"

#include <charconv>

namespace Zarel::detail {
namespace {

// ASCII white space and the code page's no-break space (0xA0), which device text in
// the Windows ANSI code page treats as white space too.
bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\xA0'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Two digits (every field of the time text is below 100 in magnitude), a minus sign
// in front of a negative value.
char* PutTwoDigits(char* out, std::int32_t value) {
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    *out++ = static_cast<char>('0' + value / 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

}  // namespace

std::optional<std::int32_t> ParseHeartbeatCount(std::string_view line) {
    constexpr std::size_t kNumberStart = 6;
    if (line.size() <= kNumberStart) return std::nullopt;
    std::string_view text = Trim(line.substr(kNumberStart));
    // One optional sign, then digits only: from_chars takes a leading '-' itself.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t HeartbeatMilliseconds(std::int32_t count) {
    std::int64_t c = count;
    return c >= 0 ? (c + 5) / 10 : (c - 5) / 10;
}

std::string FormatTimeOfDay(std::int64_t milliseconds) {
    // Every field is a remainder, so each has at most two digits; the days are dropped
    // first so the rest fits 32-bit arithmetic.
    constexpr std::int64_t kDay = 86'400'000;
    const auto m = static_cast<std::int32_t>(milliseconds % kDay);
    const std::int32_t hours = m / 3'600'000;
    const std::int32_t minutes = (m / 60'000) % 60;
    const std::int32_t seconds = (m / 1'000) % 60;
    const std::int32_t tenths = (m % 1'000) / 100;
    char text[16];
    char* end = PutTwoDigits(text, hours);
    *end++ = ':';
    end = PutTwoDigits(end, minutes);
    *end++ = ':';
    end = PutTwoDigits(end, seconds);
    *end++ = '.';
    if (tenths < 0) *end++ = '-';
    *end++ = static_cast<char>('0' + (tenths < 0 ? -tenths : tenths));
    return std::string(text, end);
}

}  // namespace Zarel::detail
