#pragma once

// The bridge's topic scheme, below one prefix (default orvo/<hostname>):
//   <prefix>/status               retained "online"; the broker sets "offline" (last will)
//   <prefix>/<device>/state       retained "connected" / "disconnected"
//   <prefix>/<device>/<event>     one JSON object per event, as orvo monitor --json prints it
//   <prefix>/<device>/diagnostic  what went wrong with a command for that device
//   <prefix>/diagnostic           what went wrong with the bridge (events dropped)
//   <prefix>/<device>/send        commands to one device; <prefix>/send to all

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// The longest prefix: every topic below it stays far within MQTT's 65,535 bytes.
inline constexpr std::size_t MaxTopicPrefixBytes = 4096;
// The longest client id and user name: MQTT's own bound for a string.
inline constexpr std::size_t MaxMqttStringBytes = 65535;

// Why `text` is no MQTT string of at most `maxBytes` (UTF-8 without U+0000 and
// control characters), or nothing when it is one.
std::optional<std::string> MqttStringProblem(std::string_view text, std::size_t maxBytes);

// "orvo/<hostname>", the hostname made a valid topic level.
std::string DefaultTopicPrefix();

// A valid prefix: an MQTT string of at most MaxTopicPrefixBytes, not empty, no
// wildcards, no empty level, no leading or trailing '/'.
// Throws std::invalid_argument saying what is wrong.
void CheckTopicPrefix(std::string_view prefix);

// One topic level from any text: '/', '+', '#', control bytes and bytes above 0x7E
// become '_', so a serial number or a bus path never adds levels or wildcards.
std::string TopicLevel(std::string_view text);

// The device's level: its serial number when it has one (stable across replugs), else
// its bus path.
std::string DeviceTopicLevel(std::string_view serialNumber, std::string_view busPath);

struct CommandTarget {
    std::optional<std::string> device;  // absent: every device
};

class TopicScheme {
public:
    explicit TopicScheme(std::string prefix) : prefix_(std::move(prefix)) {}

    const std::string& Prefix() const { return prefix_; }
    std::string Status() const { return prefix_ + "/status"; }
    std::string BridgeDiagnostic() const { return prefix_ + "/diagnostic"; }
    std::string DeviceState(std::string_view device) const { return Device(device, "state"); }
    std::string DeviceEvent(std::string_view device, std::string_view event) const { return Device(device, event); }
    std::string DeviceDiagnostic(std::string_view device) const { return Device(device, "diagnostic"); }
    std::string SendToAll() const { return prefix_ + "/send"; }
    std::string SendToDevicePattern() const { return prefix_ + "/+/send"; }

    // Which devices a message on `topic` is for; nullopt if it is no send topic.
    std::optional<CommandTarget> CommandFor(std::string_view topic) const;

private:
    std::string Device(std::string_view device, std::string_view leaf) const {
        std::string topic = prefix_;
        topic += '/';
        topic += device;
        topic += '/';
        topic += leaf;
        return topic;
    }

    std::string prefix_;
};

}  // namespace orvo
