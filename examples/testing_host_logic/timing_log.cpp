/*
 * Turns the manager's events into a record that other threads can query or wait on. The
 * constructor registers handlers that change one shared state under its mutex and then wake
 * waiters. Queries take the same mutex and return copies, so callers never hold references into
 * changing data. The destructor unregisters the handlers.
 */
#include "timing_log.hpp"

namespace examples {

TimingLog::TimingLog(Zarel::OrvoUsb& manager) : manager_(manager) {
    connected_ = manager.DeviceConnected.Add([state = state_](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs&) {
        std::lock_guard lock(state->mutex);
        ++state->connectedDevices;
        state->changed.notify_all();
    });
    disconnected_ =
        manager.DeviceDisconnected.Add([state = state_](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs&) {
            std::lock_guard lock(state->mutex);
            --state->connectedDevices;
            state->changed.notify_all();
        });
    line_ = manager.LineReceived.Add([state = state_](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
        std::lock_guard lock(state->mutex);
        // find adds no map entry, so LastTime still reports nothing for a device without a
        // heartbeat.
        const auto time = state->lastTime.find(e.Device->Id);
        state->entries.push_back({e.Device->Id, time == state->lastTime.end() ? std::string() : time->second, e.Data});
        state->changed.notify_all();
    });
    heartbeat_ =
        manager.HeartbeatReceived.Add([state = state_](Zarel::OrvoUsb&, Zarel::HeartbeatReceivedEventArgs& e) {
            std::lock_guard lock(state->mutex);
            // Replaces the time for later lines only; stored entries keep theirs.
            state->lastTime[e.Device->Id] = e.Time;
            state->changed.notify_all();
        });
}

TimingLog::~TimingLog() {
    manager_.DeviceConnected.Remove(connected_);
    manager_.DeviceDisconnected.Remove(disconnected_);
    manager_.LineReceived.Remove(line_);
    manager_.HeartbeatReceived.Remove(heartbeat_);
}

// The manager appends the carriage return: devices receive "ARM\r".
void TimingLog::ArmAll() { manager_.Send(ArmCommand); }

std::vector<TimingLog::Entry> TimingLog::Entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
}

std::optional<std::string> TimingLog::LastTime(int device) const {
    std::lock_guard lock(state_->mutex);
    const auto time = state_->lastTime.find(device);
    if (time == state_->lastTime.end()) return std::nullopt;
    return time->second;
}

int TimingLog::ConnectedDevices() const {
    std::lock_guard lock(state_->mutex);
    return state_->connectedDevices;
}

bool TimingLog::WaitForEntries(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Tested before sleeping too, so entries already present return at once; the wait releases the
    // mutex for the handlers.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->entries.size() >= count; });
}

bool TimingLog::WaitForConnectedDevices(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Exact match, so 0 can await an unplug; a count passed through briefly may go unnoticed.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->connectedDevices == count; });
}

}  // namespace examples
