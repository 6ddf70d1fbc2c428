#pragma once

/// @file
/// The arguments of the events of OrvoUsb and OrvoUsbDevice. Each is a plain value: its
/// fields are readable and writable, and they start empty.

#include <zarel/device_clock.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace Zarel {

class OrvoUsbDevice;

/// The arguments of OrvoUsb::PnPDeviceAttached and OrvoUsb::PnPDeviceDetached: none.
struct EventArgs {};

/// A raw chunk (`RawReceived`) or a complete line (`LineReceived`) from one device.
///
/// The manager relays the connection's arguments object itself, so a manager handler
/// and a connection handler of the same raise see the same object.
struct DataReceivedEventArgs {
    /// The device's bytes, unchanged (8-bit text, no conversion).
    /// For `RawReceived`: one chunk exactly as read, 1 to 16 bytes, carriage returns and
    /// all. For `LineReceived`: the text of one line, from what arrived since the last
    /// line end up to the next carriage return, without it; every line of a chunk is
    /// raised. A line feed right after a carriage return in the same chunk is dropped;
    /// one that opens the next chunk begins the next line. The one-byte replies "O" and
    /// "F" are lines of their own.
    std::string Data;
    /// The connection that received the data.
    std::shared_ptr<OrvoUsbDevice> Device;
    /// When the host read the chunk (for a line: the chunk that completed it), on the
    /// host's steady clock. OrvoUsbDevice::ClockEstimate() at this time tells what the
    /// device's clock said then.
    std::chrono::steady_clock::time_point ReadTime{};
};

/// A device was connected (`DeviceConnected`) or its connection was closed
/// (`DeviceDisconnected`).
struct DeviceChangedEventArgs {
    /// True for `DeviceConnected`, false for `DeviceDisconnected`.
    bool Connected = false;
    /// The connection. After a disconnection it is closed, and stays a valid object for
    /// as long as anyone holds it.
    std::shared_ptr<OrvoUsbDevice> Device;
};

/// A heartbeat: a line holding "ORVO:" and the device's time of day.
struct HeartbeatReceivedEventArgs {
    /// The connection that received the heartbeat.
    std::shared_ptr<OrvoUsbDevice> Device;
    /// The device's time of day as `HH:MM:SS.t`, for example "13:05:09.4": hours of the
    /// day (00 to 23), minutes and seconds in two digits, then one digit of tenths of a
    /// second. The line "ORVO: 471094000" (tenths of a millisecond) gives "13:05:09.4".
    std::string Time;
    /// The heartbeat's count exactly as sent: the device's time of day in tenths of a
    /// millisecond, the number Time is made from (a negative count stays negative).
    DeviceTicks DeviceTime{};
    /// When the host read the chunk that completed the heartbeat, on its steady clock.
    std::chrono::steady_clock::time_point ReadTime{};
};

}  // namespace Zarel
