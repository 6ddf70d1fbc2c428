/*
 * Checks the exact text that event records become, as JSON lines and as readable text lines.
 * Records come from Record(), which gives them one fixed time, so only the time zone can change
 * the printed stamp. Most JSON checks cut the stamp off with WithoutTs(); checks that compare a
 * printed stamp first fix the zone with ScopedTimeZone. TZ belongs to the whole process, so that
 * guard must live until the last formatting call that depends on it.
 */
#include "format/event_format.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied before setenv(), which may invalidate the text getenv() points to. An unset TZ
        // leaves old_ empty, so the destructor unsets it again rather than setting an empty value.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

const auto Epoch123 = std::chrono::system_clock::time_point{} + 123ms;

EventRecord Record(EventKind kind, std::optional<int> id, std::string text = {}) {
    EventRecord record;
    record.kind = kind;
    record.id = id;
    record.text = std::move(text);
    record.when = Epoch123;
    return record;
}

// Relies on the timestamp being the last key: everything from it on is cut and the closing brace
// put back. A line without the key comes back unchanged.
std::string WithoutTs(const std::string& line) {
    const auto at = line.rfind(",\"ts\":\"");
    return at == std::string::npos ? line : line.substr(0, at) + "}";
}

TEST(JsonLine, EveryByteClass) {
    for (int byte = 0; byte < 256; ++byte) {
        std::string expected;
        if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            expected = escaped;
        } else if (byte == '"' || byte == '\\') {
            expected = std::string("\\") + static_cast<char>(byte);
        } else {
            expected = std::string(1, static_cast<char>(byte));
        }
        const auto line = FormatJsonLine(Record(EventKind::RawReceived, 7, std::string(1, static_cast<char>(byte))));
        EXPECT_EQ(WithoutTs(line), R"({"event":"RawReceived","id":7,"data":")" + expected + R"("})") << byte;
    }
}

TEST(JsonLine, AnyByteSequenceRoundTripsThroughAsciiJson) {
    std::string all;
    // In descending order the bytes from 0x80 up never form valid UTF-8, so data handled as UTF-8
    // text could not pass the round trip.
    for (int byte = 255; byte >= 0; --byte) all += static_cast<char>(byte);
    const auto line = FormatJsonLine(Record(EventKind::LineReceived, 1, all));
    for (const char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "not printable ASCII: " << int(c);

    const auto parsed = nlohmann::json::parse(line);
    // Each code point stands for one byte.
    std::string decoded;
    const std::string utf8 = parsed.at("data").get<std::string>();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            decoded += utf8[i];
        } else {
            ASSERT_LT(i + 1, utf8.size());
            // Code points stop at 0xFF, so two UTF-8 bytes are the longest case. Byte 0xE9 is
            // parsed as C3 A9, and (0x03 << 6) | 0x29 gives 0xE9 again.
            decoded += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    EXPECT_EQ(decoded, all);
}

TEST(JsonLine, KeysPerEvent) {
    EXPECT_EQ(WithoutTs(FormatJsonLine(Record(EventKind::LineReceived, 2, "START"))),
              R"({"event":"LineReceived","id":2,"data":"START"})");
    EXPECT_EQ(WithoutTs(FormatJsonLine(Record(EventKind::HeartbeatReceived, 1, "13:05:09.4"))),
              R"({"event":"HeartbeatReceived","id":1,"time":"13:05:09.4"})");
    EXPECT_EQ(WithoutTs(FormatJsonLine(Record(EventKind::DeviceConnected, 3))), R"({"event":"DeviceConnected","id":3})");
    auto connected = Record(EventKind::DeviceConnected, 3);
    // The identity adds four keys that the record above lacks. Vendor and product are strings of
    // four lowercase hex digits, so 0x0F1E keeps its leading zero.
    connected.identity = DeviceIdentity{0x16D0, 0x0F1E, "A\"1", "\\\\?\\SIM#\x01"};
    EXPECT_EQ(WithoutTs(FormatJsonLine(connected)),
              R"({"event":"DeviceConnected","id":3,"vendor":"16d0","product":"0f1e","serial":"A\"1",)"
              R"("path":"\\\\?\\SIM#\u0001"})");
    EXPECT_EQ(WithoutTs(FormatJsonLine(Record(EventKind::DeviceDisconnected, 3))),
              R"({"event":"DeviceDisconnected","id":3})");
    EXPECT_EQ(WithoutTs(FormatJsonLine(Record(EventKind::PnPDeviceAttached, std::nullopt))),
              R"({"event":"PnPDeviceAttached"})");
    EXPECT_EQ(WithoutTs(FormatJsonLine(Record(EventKind::PnPDeviceDetached, std::nullopt))),
              R"({"event":"PnPDeviceDetached"})");
}

// With --clock: the device's time on lines, offset, drift and uncertainty on
// heartbeats; null before the first heartbeat.
TEST(JsonLine, ClockKeys) {
    auto line = Record(EventKind::LineReceived, 1, "O");
    line.withClock = true;
    EXPECT_EQ(WithoutTs(FormatJsonLine(line)), R"({"event":"LineReceived","id":1,"data":"O","device_time":null})");
    line.clock = ClockFields{47109412.3456, 2.5, 0, 1};
    EXPECT_EQ(WithoutTs(FormatJsonLine(line)),
              R"({"event":"LineReceived","id":1,"data":"O","device_time":47109412.346})");
    auto heartbeat = Record(EventKind::HeartbeatReceived, 1, "13:05:09.4");
    heartbeat.withClock = true;
    // JSON numbers are rounded and lose trailing zeros down to one decimal: 7.6000001 becomes 7.6,
    // and -0.001 becomes 0.0 without a minus sign.
    heartbeat.clock = ClockFields{47109400, 7.6000001, -0.001, 100.1};
    EXPECT_EQ(WithoutTs(FormatJsonLine(heartbeat)),
              R"({"event":"HeartbeatReceived","id":1,"time":"13:05:09.4","offset_ms":7.6,"drift_ppm":0.0,)"
              R"("uncertainty_ms":100.1})");
    heartbeat.clock = ClockFields{47109400, -3250.1234, 100.256, 0.8404};
    EXPECT_EQ(WithoutTs(FormatJsonLine(heartbeat)),
              R"({"event":"HeartbeatReceived","id":1,"time":"13:05:09.4","offset_ms":-3250.123,"drift_ppm":100.26,)"
              R"("uncertainty_ms":0.84})");
    const ScopedTimeZone zone("UTC0");
    EXPECT_EQ(FormatTextLine(heartbeat),
              "00:00:00.123 HeartbeatReceived #1 13:05:09.4  offset -3250.123 ms, drift +100.26 ppm, +/-0.840 ms");
    // The device time is in milliseconds since midnight: 47109412.3456 is 47109.4123 seconds, or
    // 13:05:09.4123. Text shows it as a time of day with four decimals, JSON as milliseconds with
    // three.
    EXPECT_EQ(FormatTextLine(line), R"(00:00:00.123 LineReceived #1 "O"  device 13:05:09.4123)");
}

TEST(JsonLine, TimestampIsLocalIso8601WithMilliseconds) {
    {
        // POSIX zone strings count westward, so -5:30 here means five and a half hours ahead of
        // UTC, printed as +05:30.
        const ScopedTimeZone zone("IST-5:30");
        EXPECT_EQ(LocalIsoTimestamp(Epoch123), "1970-01-01T05:30:00.123+05:30");
        EXPECT_EQ(FormatJsonLine(Record(EventKind::PnPDeviceAttached, std::nullopt)),
                  R"({"event":"PnPDeviceAttached","ts":"1970-01-01T05:30:00.123+05:30"})");
    }
    const ScopedTimeZone zone("UTC0");
    // This time is 877 ms before the epoch. The seconds must round down to -1 to leave 123 ms;
    // rounding toward zero would leave a negative fraction.
    EXPECT_EQ(LocalIsoTimestamp(Epoch123 - 1s), "1969-12-31T23:59:59.123+00:00");
}

TEST(TextLine, OneReadableLinePerEvent) {
    const ScopedTimeZone zone("UTC0");
    EXPECT_EQ(FormatTextLine(Record(EventKind::RawReceived, 1, "A\r\n\x01\xff\"\\")),
              R"(00:00:00.123 RawReceived #1 "A\r\n\x01\xff\"\\")");
    EXPECT_EQ(FormatTextLine(Record(EventKind::HeartbeatReceived, 2, "13:05:09.4")),
              "00:00:00.123 HeartbeatReceived #2 13:05:09.4");
    auto connected = Record(EventKind::DeviceConnected, 1);
    // The detail is printed without quotes but still escaped, so the clear-screen sequence in it
    // shows as text instead of acting on a terminal.
    connected.detail = "16d0:0f1e sim:1\x1b[2J";
    EXPECT_EQ(FormatTextLine(connected), R"(00:00:00.123 DeviceConnected #1  16d0:0f1e sim:1\x1b[2J)");
    EXPECT_EQ(FormatTextLine(Record(EventKind::PnPDeviceDetached, std::nullopt)), "00:00:00.123 PnPDeviceDetached");
}

}  // namespace
}  // namespace orvo
