/*
 * Turns an EventRecord into one line, either JSON for programs or text for people. Both forms
 * share the event names, the time conversion and the escaping helpers, and both add clock values
 * only if the record asks for them. DeviceEventRecord builds the records for device events;
 * EventJson is also usable alone, when the caller wants the object and not a line.
 */
#include "format/event_format.hpp"

#include "format/json_text.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace orvo {

namespace {

struct LocalTime {
    std::tm tm{};
    int milliseconds = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    // duration_cast cuts toward zero: 250 ms before the epoch becomes 0 s, which is later than the
    // time itself, so the next line steps back to -1 s and 750 ms remain. The milliseconds thus
    // stay within 0 to 999, as the three-digit formats expect.
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    if (seconds > sinceEpoch) seconds -= std::chrono::seconds(1);  // floor for times before 1970
    LocalTime local;
    local.milliseconds = static_cast<int>(duration_cast<milliseconds>(sinceEpoch - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    // localtime() would return a buffer shared by all threads, and events are formatted on
    // whichever thread raises them.
    localtime_r(&t, &local.tm);
    return local;
}

bool IsPayloadEvent(EventKind kind) {
    return kind == EventKind::RawReceived || kind == EventKind::LineReceived;
}

}  // namespace

std::string_view EventName(EventKind kind) {
    // There is no default case, so a compiler can warn when a new kind lacks a name. The names
    // appear in the output of both formats, so renaming one changes what readers have to look for.
    switch (kind) {
        case EventKind::DeviceConnected: return "DeviceConnected";
        case EventKind::DeviceDisconnected: return "DeviceDisconnected";
        case EventKind::RawReceived: return "RawReceived";
        case EventKind::LineReceived: return "LineReceived";
        case EventKind::HeartbeatReceived: return "HeartbeatReceived";
        case EventKind::PnPDeviceAttached: return "PnPDeviceAttached";
        case EventKind::PnPDeviceDetached: return "PnPDeviceDetached";
        case EventKind::Diagnostic: return "Diagnostic";
    }
    return "Unknown";
}

bool IsDeviceEvent(EventKind kind) {
    // Lists the exceptions, so a newly added kind counts as a device event unless it is named
    // here.
    return kind != EventKind::PnPDeviceAttached && kind != EventKind::PnPDeviceDetached && kind != EventKind::Diagnostic;
}

std::string LocalIsoTimestamp(std::chrono::system_clock::time_point when) {
    const LocalTime local = ToLocal(when);
    std::array<char, 40> date{};
    std::array<char, 8> zone{};
    std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%S", &local.tm);
    std::strftime(zone.data(), zone.size(), "%z", &local.tm);  // +0100
    std::string out = date.data();
    std::array<char, 8> ms{};
    std::snprintf(ms.data(), ms.size(), ".%03d", local.milliseconds);
    out += ms.data();
    const std::string_view offset = zone.data();
    // %z gives a sign and four digits, so "+0530" is split after three characters into "+05:30".
    // Any other length is left out instead of being cut in the wrong place.
    if (offset.size() == 5) {  // ISO 8601 extended form: +01:00
        out += offset.substr(0, 3);
        out += ':';
        out += offset.substr(3);
    }
    return out;
}

std::string LocalClockTime(std::chrono::system_clock::time_point when) {
    const LocalTime local = ToLocal(when);
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%02d:%02d:%02d.%03d", local.tm.tm_hour, local.tm.tm_min,
                  local.tm.tm_sec, local.milliseconds);
    return text.data();
}

namespace {
// A byte outside printable ASCII as \xhh.
void AppendHexEscape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    // The high half comes first: 0x1b gives digits 1 and 11, hence \x1b. The unsigned parameter
    // keeps both indexes within 0 to 15, also for bytes from 0x80 up.
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

bool Printable(unsigned char byte) { return byte >= 0x20 && byte < 0x7F; }
}  // namespace

// Backslash and quote are escaped as well, so the text can stand between quotes and be turned back
// into the exact bytes. UTF-8 is not decoded: a two-byte letter becomes two \x escapes.
std::string EscapedText(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (Printable(static_cast<unsigned char>(c)))
                    out += c;
                else
                    AppendHexEscape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string QuotedText(std::string_view bytes) { return '"' + EscapedText(bytes) + '"'; }

// For text shown without quotes: backslash and quote stay as they are, and a line feed becomes
// \x0a, not \n. The line stays whole, but the original bytes cannot always be told from the
// result.
std::string SafeText(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (Printable(static_cast<unsigned char>(c)))
            out += c;
        else
            AppendHexEscape(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string StatusText(std::uint32_t status) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%08X", status);
    return text.data();
}

std::string HexId(std::uint16_t id) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%04x", id);
    return text.data();
}

namespace {

// To `decimals` places, as the shortest JSON number (no 7.6000000000000005, no -0).
double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double rounded = std::round(value * scale) / scale;
    // A small negative value such as -0.0004 at three places rounds to -0.0, which compares equal
    // to 0 and is replaced by plain 0.0.
    return rounded == 0 ? 0.0 : rounded;
}

// device_time on lines, offset, drift and uncertainty on heartbeats; null while no
// heartbeat has been heard.
void AddClockJson(nlohmann::ordered_json& line, const EventRecord& record) {
    const auto& c = record.clock;
    // Kinds other than these two get no clock fields, even with withClock set.
    if (record.kind == EventKind::LineReceived) {
        line["device_time"] = c ? nlohmann::ordered_json(Rounded(c->deviceTimeMs, 3)) : nullptr;
    } else if (record.kind == EventKind::HeartbeatReceived) {
        line["offset_ms"] = c ? nlohmann::ordered_json(Rounded(c->offsetMs, 3)) : nullptr;
        line["drift_ppm"] = c ? nlohmann::ordered_json(Rounded(c->driftPpm, 2)) : nullptr;
        line["uncertainty_ms"] = c ? nlohmann::ordered_json(Rounded(c->uncertaintyMs, 3)) : nullptr;
    }
}

// "  offset +3250.123 ms, drift +100.25 ppm, +/-0.840 ms" on heartbeats, "  device
// 13:05:09.4123" on lines.
std::string ClockText(const EventRecord& record) {
    const auto& c = record.clock;
    char text[96];
    if (record.kind == EventKind::HeartbeatReceived) {
        if (!c) return "  no clock estimate yet";
        std::snprintf(text, sizeof text, "  offset %+.3f ms, drift %+.2f ppm, +/-%.3f ms", c->offsetMs, c->driftPpm,
                      c->uncertaintyMs);
        return text;
    }
    // A line without an estimate adds nothing, whereas a heartbeat says that there is none yet.
    if (record.kind != EventKind::LineReceived || !c) return {};
    // All fields are cut from one whole number of tenths of a millisecond, so they cannot disagree
    // about a carry. 47109412.375 ms gives 471094123 tenths: 13 hours, 785 % 60 = 5 minutes, 47109
    // % 60 = 9 seconds and 4123 left over, printed as 13:05:09.4123.
    const auto tenths = static_cast<std::int64_t>(std::floor(c->deviceTimeMs * 10));
    std::snprintf(text, sizeof text, "  device %02lld:%02lld:%02lld.%04lld", static_cast<long long>(tenths / 36'000'000),
                  static_cast<long long>(tenths / 600'000 % 60), static_cast<long long>(tenths / 10'000 % 60),
                  static_cast<long long>(tenths % 10'000));
    return text;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys. Values the record lacks are left out; only the clock fields can be null.
nlohmann::ordered_json EventJson(const EventRecord& record) {
    nlohmann::ordered_json line;
    line["event"] = EventName(record.kind);
    if (record.kind == EventKind::Diagnostic) line["kind"] = record.diagnosticKind;
    if (record.id) line["id"] = *record.id;
    if (record.seq) line["seq"] = *record.seq;
    if (record.identity) {
        line["vendor"] = HexId(record.identity->vendorId);
        line["product"] = HexId(record.identity->productId);
        line["serial"] = ByteString(record.identity->serialNumber);
        line["path"] = ByteString(record.identity->path);
    }
    if (IsPayloadEvent(record.kind)) line["data"] = ByteString(record.text);
    if (record.kind == EventKind::HeartbeatReceived) line["time"] = ByteString(record.text);
    if (record.withClock) AddClockJson(line, record);
    if (record.kind == EventKind::Diagnostic) {
        line["message"] = ByteString(record.text);
        if (record.status) line["status"] = StatusText(*record.status);
        if (!record.exception.empty()) line["exception"] = ByteString(record.exception);
    }
    line["ts"] = LocalIsoTimestamp(record.when);
    return line;
}

std::string FormatJsonLine(const EventRecord& record) { return DumpJsonLine(EventJson(record)); }

// Payloads are quoted with full escapes, while messages and other outside text pass through
// SafeText, so a line feed in them cannot split the line. The detail is printed here only;
// EventJson does not carry it.
std::string FormatTextLine(const EventRecord& record) {
    std::string out = LocalClockTime(record.when);
    out += ' ';
    out += EventName(record.kind);
    if (record.id) out += " #" + std::to_string(*record.id);
    if (IsPayloadEvent(record.kind)) out += ' ' + QuotedText(record.text);
    if (record.kind == EventKind::HeartbeatReceived) out += ' ' + SafeText(record.text);
    if (record.withClock) out += ClockText(record);
    if (record.kind == EventKind::Diagnostic) out += ' ' + record.diagnosticKind + ": " + SafeText(record.text);
    if (record.status) out += " (status " + StatusText(*record.status) + ")";
    if (!record.exception.empty()) out += ": " + SafeText(record.exception);
    if (!record.detail.empty()) out += "  " + SafeText(record.detail);
    return out;
}

DeviceIdentity IdentityOf(const Zarel::OrvoUsbDevice& device) {
    const Zarel::UsbDeviceInfo& info = device.Info();
    // Filled by position, so this order has to match the fields of DeviceIdentity.
    return {info.VendorId, info.ProductId, info.SerialNumber, info.Path};
}

EventRecord DeviceEventRecord(EventKind kind, const Zarel::OrvoUsbDevice& device, std::string text) {
    EventRecord record;
    record.kind = kind;
    record.id = device.Id;
    record.text = std::move(text);
    // Stamped when the record is built, so a later wait for a lock does not shift the time;
    // EventPrinter and LocalFeed stamp only records still at the epoch.
    record.when = std::chrono::system_clock::now();
    // The identity goes out once, on connection; later events are matched to it by id.
    if (kind == EventKind::DeviceConnected) record.identity = IdentityOf(device);
    return record;
}

}  // namespace orvo
