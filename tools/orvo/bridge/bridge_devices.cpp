/*
 * Turns device events into JSON messages for the broker, adding a retained state message when a
 * device comes or goes. Publish holds one mutex while it picks the topic level, numbers the record
 * and queues it; LevelOf and IdOf read the same map under that mutex. A level is assigned at a
 * device's first event and dropped at its disconnect, while the level's counter lives on.
 */
#include "bridge/bridge_devices.hpp"

#include <algorithm>

namespace orvo {

namespace {
// Retained state must reach the broker even with --qos 0.
constexpr int StateQos = 1;
}  // namespace

BridgeDevices::BridgeDevices(TopicScheme topics, int qos, BridgePublisher& publisher)
    : topics_(std::move(topics)), qos_(qos), publisher_(publisher) {}

std::string BridgeDevices::LevelFor(const Zarel::OrvoUsbDevice& device) {
    if (const auto known = levels_.find(device.Id); known != levels_.end()) return known->second;
    const auto taken = [this](const std::string& level) {
        return std::any_of(levels_.begin(), levels_.end(), [&](const auto& entry) { return entry.second == level; });
    };
    const auto& info = device.Info();
    // Two devices with one serial number: the second is told apart by its bus path.
    std::string level = DeviceTopicLevel(info.SerialNumber, info.Path);
    if (taken(level)) level = TopicLevel(info.Path);
    // With A1 already taken, a second A1 on path 1-2 gets "1-2"; if that is taken too and its Id
    // is 7, "1-2-7".
    if (taken(level)) level += "-" + std::to_string(device.Id);
    levels_.emplace(device.Id, level);
    return level;
}

void BridgeDevices::Publish(EventKind kind, const std::shared_ptr<Zarel::OrvoUsbDevice>& device, std::string text,
                            std::optional<std::optional<ClockFields>> clock) {
    if (!device) return;
    EventRecord record = DeviceEventRecord(kind, *device, std::move(text));
    // The outer optional says whether a clock is wanted, the inner one whether it is known.
    if (clock) {
        record.withClock = true;
        record.clock = *clock;
    }

    // One lock from the number to the queue: the order of the seqs is the order sent.
    const std::lock_guard lock(mutex_);
    const std::string level = LevelFor(*device);
    // A new level starts at 0, so its first event carries seq 1; a replug after seq 5 under the
    // same level continues with 6.
    record.seq = ++seqs_[level];
    publisher_.Enqueue({topics_.DeviceEvent(level, EventName(kind)), FormatJsonLine(record), qos_, false});
    if (kind == EventKind::DeviceConnected)
        publisher_.Enqueue({topics_.DeviceState(level), "connected", std::max(qos_, StateQos), true});
    if (kind == EventKind::DeviceDisconnected) {
        publisher_.Enqueue({topics_.DeviceState(level), "disconnected", std::max(qos_, StateQos), true});
        // Erased only after both messages used the level, which another device may take from here
        // on.
        levels_.erase(device->Id);
    }
}

std::optional<std::string> BridgeDevices::LevelOf(int deviceId) const {
    const std::lock_guard lock(mutex_);
    const auto found = levels_.find(deviceId);
    if (found == levels_.end()) return std::nullopt;
    return found->second;
}

std::optional<int> BridgeDevices::IdOf(const std::string& level) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, known] : levels_)
        if (known == level) return id;
    return std::nullopt;
}

}  // namespace orvo
