#pragma once

// One printed line per event: JSON Lines for scripts, plain text for people.

#include <zarel/orvo_usb_device.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

enum class EventKind {
    DeviceConnected,
    DeviceDisconnected,
    RawReceived,
    LineReceived,
    HeartbeatReceived,
    PnPDeviceAttached,
    PnPDeviceDetached,
    Diagnostic,  // something the library noticed (a failed write, a failing read)
};

// The library's name of the event, which is also the "event" value in JSON.
std::string_view EventName(EventKind kind);
// The events of one device, which are numbered (seq).
bool IsDeviceEvent(EventKind kind);

// What `monitor --clock` adds: the device's clock as estimated when the event's chunk
// was read.
struct ClockFields {
    double deviceTimeMs = 0;   // the device's time of day
    double offsetMs = 0;       // the device's time of day minus the host's local one
    double driftPpm = 0;       // how fast the device gains on the host
    double uncertaintyMs = 0;  // the bound on the estimate's error
};

// Which physical device a connection is: on DeviceConnected, so that a consumer of the
// JSON knows what `id` stands for.
struct DeviceIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serialNumber;
    std::string path;
};

struct EventRecord {
    EventKind kind = EventKind::LineReceived;
    std::optional<int> id;  // the device's Id, for events that have a device
    std::string text;       // raw chunk or line bytes, or the heartbeat's time text
    std::string detail;     // text output only: what else is known (device identity)
    std::optional<DeviceIdentity> identity;  // DeviceConnected: vendor, product, serial, path
    std::chrono::system_clock::time_point when{};
    // Diagnostic only: the library's kind name ("WriteFailed"), its message in `text`.
    std::string diagnosticKind;
    std::optional<std::uint32_t> status;  // the USB status behind a diagnostic
    std::string exception;                // HandlerException: the dropped exception's what()
    // With --clock: set on LineReceived and HeartbeatReceived (empty before the first
    // heartbeat has been heard).
    bool withClock = false;
    std::optional<ClockFields> clock;
    // The device's count of its events so far, from 1: a gap shows a lost event, a
    // repeat a duplicate. Absent for events without a device, and for diagnostics.
    std::optional<std::uint64_t> seq;
};

// The JSON object of one event; keys in the order they are printed. A new key goes
// here, and only here.
// What DeviceConnected's JSON says of the physical device.
DeviceIdentity IdentityOf(const Zarel::OrvoUsbDevice& device);
// An event of `device` with `text`, stamped now; DeviceConnected's carries the identity.
EventRecord DeviceEventRecord(EventKind kind, const Zarel::OrvoUsbDevice& device, std::string text);

nlohmann::ordered_json EventJson(const EventRecord& record);
// EventJson() on one line: {"event":…,"id":…,"seq":…,"data"|"time":…,"ts":…} with no newline.
std::string FormatJsonLine(const EventRecord& record);
// "20:00:49.123 LineReceived #1 "ABC"" with no newline.
std::string FormatTextLine(const EventRecord& record);

// Local time, ISO 8601 with milliseconds and UTC offset: 2026-12-22T20:00:49.123+01:00
std::string LocalIsoTimestamp(std::chrono::system_clock::time_point when);
// Local time of day with milliseconds: 20:00:49.123
std::string LocalClockTime(std::chrono::system_clock::time_point when);

// Device bytes made safe for a terminal, with \r \n \t \\ \" and \xHH escapes.
std::string EscapedText(std::string_view bytes);
// The same in double quotes.
std::string QuotedText(std::string_view bytes);
// Bytes for a terminal where no quoting is needed: only control bytes and bytes
// above 0x7E become \xHH.
std::string SafeText(std::string_view bytes);
// "0xE0002007"
std::string StatusText(std::uint32_t status);
// "16d0"
std::string HexId(std::uint16_t id);

}  // namespace orvo
