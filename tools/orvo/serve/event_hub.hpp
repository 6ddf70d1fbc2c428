#pragma once

// What `orvo serve` knows: the latest events in one bounded buffer, numbered from 1 in
// the order they came (the event stream's ids), and the state of every device seen.
// Producers (device threads, the MQTT thread) never wait on a reader: each browser's
// stream reads the buffer at its own cursor, and one that falls behind the buffer's
// start skips ahead and is told how many events it missed.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo::serve {

using SteadyClock = std::chrono::steady_clock;

struct HubLimits {
    std::size_t events = 10000;             // events held for reconnecting browsers
    std::size_t bytes = 16u * 1024 * 1024;  // and at most this much of their text
    std::size_t devices = 1024;             // devices in the table (a broker may offer any number)
    std::size_t lineText = 256;             // bytes of a device's last line kept for the table
};

// What the table shows of a device besides what its events say.
struct DeviceFacts {
    std::optional<int> id;
    std::string computer;
    std::string level;  // the bridge's topic level of the device (broker mode)
    std::string vendor, product, serial, path;
};

// One event as a stream sends it.
struct StreamEvent {
    std::uint64_t id = 0;
    std::shared_ptr<const std::string> json;  // the object, on one line
};

// What a stream reads next: the events after its cursor, and how many it missed
// because the buffer no longer holds them.
struct StreamBatch {
    std::uint64_t missed = 0;  // events between the cursor and events.front() that are gone
    std::vector<StreamEvent> events;
    bool closed = false;     // the hub closes: the stream ends
    bool restarted = false;  // the cursor is from an earlier run: the stream starts again from the oldest
};

class EventHub {
public:
    explicit EventHub(HubLimits limits = {});
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Adds one event, for the device `key` (empty: an event of no device); returns its
    // stream id. `event` is the object `monitor --json` prints (DeviceConnected's
    // vendor/product/serial/path fill the table); `facts` adds what the event does not
    // say. Events of a device beyond the table's limit are dropped (id 0).
    // `now` is when it arrived (the tests give it).
    std::uint64_t Publish(const std::string& key, const nlohmann::ordered_json& event, const DeviceFacts& facts = {},
                          SteadyClock::time_point now = SteadyClock::now());
    // A computer's bridge is online or not (broker mode); its devices are stale while not.
    void SetComputer(const std::string& name, bool online);
    // A device's connected state known without an event (a bridge's retained state).
    void SetConnected(const std::string& key, bool connected, const DeviceFacts& facts);

    // The table, as GET /devices sends it.
    nlohmann::ordered_json Devices(SteadyClock::time_point now) const;
    // The id of the newest event (0 before the first).
    std::uint64_t LastId() const;
    std::optional<DeviceFacts> Facts(const std::string& key) const;
    std::vector<std::string> ConnectedKeys() const;

    // Waits until there is an event after `cursor` or until `deadline`, then returns at
    // most `max` of them. No cursor: from the oldest event held (nothing counts as missed).
    StreamBatch Read(std::optional<std::uint64_t> cursor, std::size_t max, SteadyClock::time_point deadline) const;
    // Wakes every reader; reads return `closed` from now on.
    void Close();

    // How much of the buffer is in use (for tests and the load figures).
    std::size_t HeldEvents() const;
    std::size_t HeldBytes() const;

private:
    struct Device;
    Device* DeviceFor(const std::string& key, const DeviceFacts& facts);
    void Update(Device& device, const nlohmann::ordered_json& event, SteadyClock::time_point now);

    const HubLimits limits_;
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::deque<StreamEvent> events_;
    std::size_t bytes_ = 0;
    std::uint64_t lastId_ = 0;
    bool closed_ = false;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::map<std::string, bool> computers_;
};

}  // namespace orvo::serve
