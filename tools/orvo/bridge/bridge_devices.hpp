#pragma once

// The devices as the broker sees them: each device's topic level, its sequence
// numbers, and its events turned into messages, handed to the publisher in the order
// the library raised them.

#include "bridge/bridge_publisher.hpp"
#include "bridge/bridge_topics.hpp"
#include "format/event_format.hpp"

#include <zarel/orvo_usb_device.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvo {

class BridgeDevices {
public:
    BridgeDevices(TopicScheme topics, int qos, BridgePublisher& publisher);

    // Any thread (the library's event handlers). DeviceConnected and DeviceDisconnected
    // also set the device's retained state. `clock`: with --clock, the device's clock when
    // the chunk was read (nullopt before its first heartbeat), as monitor --clock adds it.
    void Publish(EventKind kind, const std::shared_ptr<Zarel::OrvoUsbDevice>& device, std::string text,
                 std::optional<std::optional<ClockFields>> clock = std::nullopt);

    // The topic level of a device that has sent an event, by its Id.
    std::optional<std::string> LevelOf(int deviceId) const;
    // The Id of the connected device with that topic level.
    std::optional<int> IdOf(const std::string& level) const;

private:
    std::string LevelFor(const Zarel::OrvoUsbDevice& device);  // under the lock

    const TopicScheme topics_;
    const int qos_;
    BridgePublisher& publisher_;
    mutable std::mutex mutex_;
    std::map<int, std::string> levels_;           // Id -> topic level, while connected
    std::map<std::string, std::uint64_t> seqs_;   // topic level -> last seq, kept across replugs
};

}  // namespace orvo
