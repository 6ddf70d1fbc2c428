/*
 * Keeps the latest state of every device and a bounded queue of recent events as JSON text, for
 * many readers at once. Publish updates the device's row and appends the event under one lock,
 * then wakes the readers waiting in Read. Each reader keeps its own cursor, the id of the last
 * event it has seen, so the hub stores nothing per reader. Devices gives the whole table together
 * with the newest id, and Close releases every waiting reader for good. The public methods that
 * touch this state take the mutex; DeviceFor and Update expect it to be held.
 */
#include "serve/event_hub.hpp"

#include <algorithm>
#include <array>

namespace orvo::serve {

namespace {

// A device that sends no heartbeat for this many intervals is stale.
constexpr double StaleIntervals = 3;
// The interval assumed until two heartbeats have been heard (the devices' default).
constexpr double NominalIntervalS = 1.0;
// Lines per second are counted over this many whole seconds.
constexpr std::size_t RateSeconds = 10;

// Whole seconds of the steady clock, good for comparing with each other but not a time of day.
std::int64_t SecondOf(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A missing key and a value of another type both give an empty string, so a malformed event cannot
// throw here.
std::string StringOr(const nlohmann::ordered_json& event, const char* key) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> NumberOr(const nlohmann::ordered_json& event, const char* key) {
    const auto it = event.find(key);
    if (it == event.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

nlohmann::ordered_json OrNull(const std::optional<double>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Empty stands for unknown in the device's fields, and the table shows it as null.
nlohmann::ordered_json OrNull(const std::string& value) {
    return value.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value);
}

// Empty means "not told" and never erases what is known, so facts can arrive piecemeal from
// several messages.
void Fill(std::string& into, const std::string& from) {
    if (!from.empty()) into = from;
}

}  // namespace

// Times named ts are text taken from the events, while the time points are this process's own
// clock. Ages and staleness use only the latter, so a wrong clock on another computer does not
// disturb them.
struct EventHub::Device {
    DeviceFacts facts;
    bool connected = false;
    std::string connectedSince;  // the DeviceConnected event's ts
    // Empty until the device is first known to be connected; Update takes that as the sign that it
    // joined midway.
    std::optional<SteadyClock::time_point> connectedAt;
    // A ring with one slot for each second modulo RateSeconds. The stored second tells whether a
    // count is current or left over from an earlier round.
    std::array<std::pair<std::int64_t, std::uint32_t>, RateSeconds> lineSeconds{};  // (second, lines)
    std::string lastLine, lastLineTs;
    std::string heartbeatTime, heartbeatTs;
    std::optional<SteadyClock::time_point> heartbeatAt;
    double intervalS = NominalIntervalS;
    // False until a first gap has been measured; intervalS is then still the assumed one.
    bool intervalMeasured = false;
    std::optional<double> offsetMs, driftPpm, uncertaintyMs;
    std::uint64_t events = 0;
};

EventHub::EventHub(HubLimits limits) : limits_(limits) {}
// Defined here because destroying the unique pointers to Device needs the complete type.
EventHub::~EventHub() = default;

// Finds or makes the row and merges the facts into it. Null means that the table is full and the
// key is new; devices already known are still updated at the limit. Call with the mutex held.
EventHub::Device* EventHub::DeviceFor(const std::string& key, const DeviceFacts& facts) {
    auto it = devices_.find(key);
    if (it == devices_.end()) {
        if (devices_.size() >= limits_.devices) return nullptr;
        it = devices_.emplace(key, std::make_unique<Device>()).first;
    }
    DeviceFacts& known = it->second->facts;
    if (facts.id) known.id = facts.id;
    Fill(known.computer, facts.computer);
    Fill(known.level, facts.level);
    Fill(known.vendor, facts.vendor);
    Fill(known.product, facts.product);
    Fill(known.serial, facts.serial);
    Fill(known.path, facts.path);
    return it->second.get();
}

// Applies one event to the device's row, with the mutex held. Kinds not named here only raise the
// event count and may refresh the id.
void EventHub::Update(Device& device, const nlohmann::ordered_json& event, SteadyClock::time_point now) {
    ++device.events;
    const std::string kind = StringOr(event, "event");
    const std::string ts = StringOr(event, "ts");
    if (const auto id = event.find("id"); id != event.end() && id->is_number_integer()) device.facts.id = id->get<int>();
    if (kind == "DeviceConnected") {
        device.connected = true;
        device.connectedSince = ts;
        device.connectedAt = now;
        // Forgotten so that the time spent unplugged is not taken for a heartbeat interval. The
        // clock figures go too, as they belong to the earlier connection.
        device.heartbeatAt.reset();
        device.intervalMeasured = false;
        device.intervalS = NominalIntervalS;
        device.offsetMs = device.driftPpm = device.uncertaintyMs = std::nullopt;
        Fill(device.facts.vendor, StringOr(event, "vendor"));
        Fill(device.facts.product, StringOr(event, "product"));
        Fill(device.facts.serial, StringOr(event, "serial"));
        Fill(device.facts.path, StringOr(event, "path"));
    } else if (kind == "DeviceDisconnected") {
        device.connected = false;
    } else if (kind == "LineReceived") {
        // A line proves that the device is there even though its DeviceConnected event was never
        // heard.
        if (!device.connectedAt) {  // a bridge that was running before we came
            device.connected = true;
            device.connectedAt = now;
        }
        const std::string line = StringOr(event, "data");
        device.lastLine = line.size() > limits_.lineText ? line.substr(0, limits_.lineText) : line;
        device.lastLineTs = ts;
        const std::int64_t second = SecondOf(now);
        // Second 1234 uses slot 4. If that slot still holds second 1224, the next line starts its
        // count again from 0.
        auto& slot = device.lineSeconds[static_cast<std::size_t>(second) % RateSeconds];
        if (slot.first != second) slot = {second, 0};
        ++slot.second;
    } else if (kind == "HeartbeatReceived") {
        if (!device.connectedAt) {
            device.connected = true;
            device.connectedAt = now;
        }
        if (device.heartbeatAt) {
            // The first gap is taken as it is and later ones count for a fifth: after 5.0 s, a gap
            // of 6.0 s gives 0.8 * 5.0 + 0.2 * 6.0 = 5.2 s.
            const double gap = std::chrono::duration<double>(now - *device.heartbeatAt).count();
            // The latest gap, smoothed so that one late heartbeat does not move it far.
            device.intervalS = device.intervalMeasured ? 0.8 * device.intervalS + 0.2 * gap : gap;
            // Two heartbeats handled at the same instant would otherwise give an interval of 0 and
            // make the device stale at once. The upper bound is one day.
            device.intervalS = std::clamp(device.intervalS, 0.001, 86400.0);
            device.intervalMeasured = true;
        }
        device.heartbeatAt = now;
        device.heartbeatTime = StringOr(event, "time");
        device.heartbeatTs = ts;
        // The three figures are replaced together. A heartbeat without offset_ms keeps the earlier
        // ones, while a null value clears its figure.
        if (event.contains("offset_ms")) {
            device.offsetMs = NumberOr(event, "offset_ms");
            device.driftPpm = NumberOr(event, "drift_ppm");
            device.uncertaintyMs = NumberOr(event, "uncertainty_ms");
        }
    }
}

// Returns the new event's id, or 0 when the hub is closed or the device table has no room. In
// those cases the event is not queued either.
std::uint64_t EventHub::Publish(const std::string& key, const nlohmann::ordered_json& event, const DeviceFacts& facts,
                               SteadyClock::time_point now) {
    // Written out before the lock is taken, so that a large event does not hold up the others.
    // Invalid UTF-8 is replaced, as the default handling would throw.
    auto text = std::make_shared<const std::string>(event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return 0;
        if (!key.empty()) {
            Device* device = DeviceFor(key, facts);
            if (!device) return 0;
            Update(*device, event, now);
        }
        bytes_ += text->size();
        id = ++lastId_;
        events_.push_back({id, std::move(text)});
        // Drops the oldest until both limits hold, but never the event just added, even if it
        // alone exceeds the byte limit. With a limit of 1000 bytes and 900 held, adding 200 drops
        // events until at most 1000 remain.
        while (events_.size() > 1 && (events_.size() > limits_.events || bytes_ > limits_.bytes)) {
            bytes_ -= events_.front().json->size();
            events_.pop_front();
        }
    }
    // All readers are woken, since each waits at its own cursor, and only after the lock is
    // released, so that they need not wait for it again.
    added_.notify_all();
    return id;
}

void EventHub::SetComputer(const std::string& name, bool online) {
    std::lock_guard lock(mutex_);
    // Computers share the limit for devices. At the limit a new name is ignored, while a known one
    // can still go on- or offline.
    if (computers_.size() < limits_.devices || computers_.contains(name)) computers_[name] = online;
}

void EventHub::SetConnected(const std::string& key, bool connected, const DeviceFacts& facts) {
    std::lock_guard lock(mutex_);
    Device* device = DeviceFor(key, facts);
    // Nothing more to do for a repeated state, though DeviceFor has already merged the facts and
    // made the row if it was new.
    if (!device || device->connected == connected) return;
    device->connected = connected;
    if (connected && !device->connectedAt) device->connectedAt = SteadyClock::now();
}

// The table as it stands at `now`. It changes nothing: ages, rate and staleness are worked out
// anew on each call.
nlohmann::ordered_json EventHub::Devices(SteadyClock::time_point now) const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json table = nlohmann::ordered_json::array();
    const std::int64_t second = SecondOf(now);
    for (const auto& [key, device] : devices_) {
        const DeviceFacts& f = device->facts;
        std::uint64_t lines = 0;
        // The whole seconds before this one: the current one is still filling.
        for (const auto& [at, count] : device->lineSeconds)
            if (at < second && at >= second - static_cast<std::int64_t>(RateSeconds)) lines += count;
        // A device that has not yet sent a heartbeat is judged from when it connected. With the
        // assumed interval of 1 s it turns silent after more than 3 s.
        const auto heardAt = device->heartbeatAt ? device->heartbeatAt : device->connectedAt;
        std::optional<double> heartbeatAge;
        if (device->heartbeatAt) heartbeatAge = std::chrono::duration<double>(now - *device->heartbeatAt).count();
        const auto computer = computers_.find(f.computer);
        // A computer whose status was never reported counts as online, so devices without one are
        // not hidden.
        const bool computerOffline = computer != computers_.end() && !computer->second;
        // With a measured interval of 5.2 s, a device is silent once more than 15.6 s have passed.
        const bool silent =
            heardAt && std::chrono::duration<double>(now - *heardAt).count() > StaleIntervals * device->intervalS;
        nlohmann::ordered_json row;
        row["key"] = key;
        row["id"] = f.id ? nlohmann::ordered_json(*f.id) : nlohmann::ordered_json(nullptr);
        row["computer"] = f.computer;
        row["device"] = OrNull(f.level);
        row["vendor"] = OrNull(f.vendor);
        row["product"] = OrNull(f.product);
        row["serial"] = OrNull(f.serial);
        row["path"] = OrNull(f.path);
        row["connected"] = device->connected && !computerOffline;
        row["connected_since"] = OrNull(device->connectedSince);
        row["lines_per_second"] = static_cast<double>(lines) / RateSeconds;
        // An empty line that was really received has a timestamp and is shown as an empty string;
        // null means that no line has come yet.
        row["last_line"] = device->lastLine.empty() && device->lastLineTs.empty() ? nlohmann::ordered_json(nullptr)
                                                                                   : nlohmann::ordered_json(device->lastLine);
        row["last_line_ts"] = OrNull(device->lastLineTs);
        row["heartbeat_time"] = OrNull(device->heartbeatTime);
        row["heartbeat_ts"] = OrNull(device->heartbeatTs);
        row["heartbeat_age_s"] = OrNull(heartbeatAge);
        row["heartbeat_interval_s"] = device->intervalS;
        // When its computer goes offline, a device shows as not connected and stale at once. One
        // that was itself disconnected is never stale.
        row["stale"] = device->connected && (computerOffline || silent);
        row["offset_ms"] = OrNull(device->offsetMs);
        row["drift_ppm"] = OrNull(device->driftPpm);
        row["uncertainty_ms"] = OrNull(device->uncertaintyMs);
        table.push_back(std::move(row));
    }
    nlohmann::ordered_json computers = nlohmann::ordered_json::array();
    for (const auto& [name, online] : computers_) computers.push_back({{"name", name}, {"online", online}});
    // The id is read under the same lock as the rows, so a reader that takes the table and then
    // calls Read from this id neither misses nor repeats an event.
    return {{"last_event_id", lastId_}, {"devices", std::move(table)}, {"computers", std::move(computers)}};
}

std::uint64_t EventHub::LastId() const {
    std::lock_guard lock(mutex_);
    return lastId_;
}

std::optional<DeviceFacts> EventHub::Facts(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(key);
    if (it == devices_.end()) return std::nullopt;
    return it->second->facts;
}

// Uses the same rule as the connected column: the device is connected and its computer is not
// known to be offline.
std::vector<std::string> EventHub::ConnectedKeys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, device] : devices_) {
        const auto computer = computers_.find(device->facts.computer);
        if (device->connected && (computer == computers_.end() || computer->second)) keys.push_back(key);
    }
    return keys;
}

// Waits until there is something after the cursor, the deadline passes or the hub closes. An empty
// batch that is not closed means that the time ran out. Without a cursor, reading begins at the
// oldest event held.
StreamBatch EventHub::Read(std::optional<std::uint64_t> cursor, std::size_t max, SteadyClock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    StreamBatch batch;
    // A cursor beyond the newest event is from an earlier run: from the oldest, then.
    batch.restarted = cursor.has_value() && *cursor > lastId_;
    const bool fromOldest = !cursor.has_value() || batch.restarted;
    const std::uint64_t after = fromOldest ? 0 : cursor.value_or(0);
    // The wait gives up the lock, so events can be published meanwhile. The condition is checked
    // before sleeping too, so a reader that is behind returns at once.
    added_.wait_until(lock, deadline, [&] { return closed_ || (fromOldest ? !events_.empty() : lastId_ > after); });
    // Closing comes first: events still held are not handed out any more.
    if (closed_) {
        batch.closed = true;
        return batch;
    }
    if (events_.empty() || (!fromOldest && lastId_ <= after)) return batch;
    const std::uint64_t front = events_.front().id;
    const std::uint64_t next = fromOldest ? front : after + 1;
    std::size_t index = 0;
    // Ids are consecutive, so positions follow from them. With 15 the oldest held, cursor 10 wants
    // 11, so 4 events are missed and reading starts at index 0; cursor 20 wants 21, at index 6.
    if (next < front)
        batch.missed = front - next;
    else
        index = static_cast<std::size_t>(next - front);
    const std::size_t end = std::min(events_.size(), index + max);
    // The text is shared and not copied, so a batch stays valid after the queue has dropped its
    // events.
    batch.events.assign(events_.begin() + static_cast<std::ptrdiff_t>(index),
                        events_.begin() + static_cast<std::ptrdiff_t>(end));
    return batch;
}

void EventHub::Close() {
    {
        // Set under the mutex, so that a reader between checking the condition and falling asleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    added_.notify_all();
}

std::size_t EventHub::HeldEvents() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

// Counts the JSON text alone, the same sum that the byte limit is compared with.
std::size_t EventHub::HeldBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace orvo::serve
