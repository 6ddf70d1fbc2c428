#include "decode/receive_stream.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace Zarel::detail {
namespace {

// ASCII white space and the code page's no-break space (0xA0), which device text in
// the Windows ANSI code page treats as white space too.
bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\xA0'; }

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

// Eight decimal digits at `at` as one number, taken in one 64-bit word: false when any
// of the eight is no digit. A heartbeat count has nine digits, so this halves its parse.
bool EightDigits(const char* at, std::uint32_t& value) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);  // first digit lowest
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
    // A digit is 0x30..0x39: its high nibble is 3, also after adding 6.
    if (((word & kHighNibbles) | (((word + 0x0606060606060606) & kHighNibbles) >> 4)) != 0x3333333333333333)
        return false;
    word -= 0x3030303030303030;
    word = word * 10 + (word >> 8);  // pairs of digits, in every other byte
    word = (((word & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
           32;
    value = static_cast<std::uint32_t>(word);
    return true;
}

constexpr std::array<char, 200> kTwoDigits = [] {
    std::array<char, 200> table{};
    for (int i = 0; i < 100; ++i) {
        table[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        table[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

void PutTableDigits(char* out, std::uint32_t value) { std::memcpy(out, &kTwoDigits[2 * value], 2); }

}  // namespace

bool ParseHeartbeatCount(std::string_view line, std::int32_t& count) {
    constexpr std::size_t kNumberStart = 6;
    if (line.size() <= kNumberStart) return false;
    const char* at = line.data() + kNumberStart;
    const char* end = line.data() + line.size();
    while (at != end && IsWhiteSpace(*at)) ++at;
    while (end != at && IsWhiteSpace(end[-1])) --end;
    // One optional sign, then digits only. The magnitude is gathered in 64 bits and
    // given up as soon as it leaves the 32-bit range, however many digits follow.
    const bool negative = at != end && *at == '-';
    if (at != end && (*at == '-' || *at == '+')) ++at;
    if (at == end) return false;
    if (end - at <= 9) {
        // Nine digits at most stay below 10^9: no range check needed (every heartbeat).
        std::uint32_t value = 0;
        if (end - at >= 8) {
            if (!EightDigits(at, value)) return false;
            at += 8;
        }
        for (; at != end; ++at) {
            const auto digit = static_cast<unsigned char>(*at - '0');
            if (digit > 9) return false;
            value = value * 10 + digit;
        }
        const auto signedValue = static_cast<std::int32_t>(value);
        count = negative ? -signedValue : signedValue;
        return true;
    }
    constexpr std::int64_t kLimit = std::int64_t{1} << 31;  // the magnitude of INT32_MIN
    std::int64_t magnitude = 0;
    for (; at != end; ++at) {
        const auto digit = static_cast<unsigned char>(*at - '0');
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit;
        if (magnitude > kLimit) return false;
    }
    if (!negative && magnitude == kLimit) return false;
    count = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

std::size_t WriteTimeOfDay(std::int64_t milliseconds, char* out) {
    if (milliseconds >= 0 && milliseconds <= std::numeric_limits<std::uint32_t>::max()) {
        // Every heartbeat's duration: unsigned 32-bit fields, two digits from a table.
        const auto m = static_cast<std::uint32_t>(milliseconds) % 86'400'000u;
        const std::uint32_t tenthsOfDay = m / 100;
        const std::uint32_t secondsOfDay = tenthsOfDay / 10;
        const std::uint32_t minutesOfDay = secondsOfDay / 60;
        PutTableDigits(out, minutesOfDay / 60);
        out[2] = ':';
        PutTableDigits(out + 3, minutesOfDay % 60);
        out[5] = ':';
        PutTableDigits(out + 6, secondsOfDay % 60);
        out[8] = '.';
        out[9] = static_cast<char>('0' + tenthsOfDay % 10);
        return 10;
    }
    // Every field is a remainder, so each has at most two digits; the days are dropped
    // first so the rest fits 32-bit arithmetic.
    constexpr std::int64_t kDay = 86'400'000;
    const auto m = static_cast<std::int32_t>(milliseconds % kDay);
    const std::int32_t hours = m / 3'600'000;
    const std::int32_t minutes = (m / 60'000) % 60;
    const std::int32_t seconds = (m / 1'000) % 60;
    const std::int32_t tenths = (m % 1'000) / 100;
    char* end = PutTwoDigits(out, hours);
    *end++ = ':';
    end = PutTwoDigits(end, minutes);
    *end++ = ':';
    end = PutTwoDigits(end, seconds);
    *end++ = '.';
    if (tenths < 0) *end++ = '-';
    *end++ = static_cast<char>('0' + (tenths < 0 ? -tenths : tenths));
    return static_cast<std::size_t>(end - out);
}

std::string FormatTimeOfDay(std::int64_t milliseconds) {
    char text[kTimeOfDayCapacity];
    return std::string(text, WriteTimeOfDay(milliseconds, text));
}

}  // namespace Zarel::detail
