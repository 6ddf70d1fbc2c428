#include "api/receive_stream.hpp"

#include <charconv>

namespace Zarel::detail {
namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

// At least two digits, a minus sign in front of a negative value.
void AppendTwoDigits(std::string& out, std::int64_t value) {
    if (value < 0) {
        out += '-';
        value = -value;
    }
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    if (n < 2) digits[n++] = '0';
    while (n > 0) out += digits[--n];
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
    const std::int64_t hours = (milliseconds / 3'600'000) % 24;
    const std::int64_t minutes = (milliseconds / 60'000) % 60;
    const std::int64_t seconds = (milliseconds / 1'000) % 60;
    const std::int64_t tenths = (milliseconds % 1'000) / 100;
    std::string text;
    text.reserve(16);
    AppendTwoDigits(text, hours);
    text += ':';
    AppendTwoDigits(text, minutes);
    text += ':';
    AppendTwoDigits(text, seconds);
    text += '.';
    if (tenths < 0) text += '-';
    text += static_cast<char>('0' + (tenths < 0 ? -tenths : tenths));  // a single digit
    return text;
}

}  // namespace Zarel::detail
