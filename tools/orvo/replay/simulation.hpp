#pragma once

// Virtual timing devices on the simulated bus, for --simulate and --replay.

#include "replay/replay_script.hpp"
#include "replay/replay_source.hpp"

#include <zarel/simulated_bus.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvo {

// The virtual devices' clocks (--sim-offset, --sim-drift, ...): each keeps the host's
// local time of day plus the offset.
struct SimulatedClock {
    double offsetSeconds = 0;
    double driftPpm = 0;
    double jitterMs = 0;
    double intervalSeconds = 1;
    double stepSeconds = 0;    // the clock is set by this much...
    double stepAtSeconds = 0;  // ...this long after the start
};

// Devices that send a heartbeat (every second by default) and answer every command line
// with "O".
class HeartbeatDevices {
public:
    // Plugs `count` devices in.
    HeartbeatDevices(int count, const SimulatedClock& clock);
    // Stops the heartbeats; the devices stay plugged in.
    ~HeartbeatDevices();
    HeartbeatDevices(const HeartbeatDevices&) = delete;
    HeartbeatDevices& operator=(const HeartbeatDevices&) = delete;

    // The first heartbeat goes out at once.
    void Start();

private:
    std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> devices_;
    SimulatedClock clock_;
};

// One device that plays a replay script as it is read, then is unplugged. A fault
// of the script stops the play (the device is unplugged) and is said on standard
// error.
class ReplayPlayer {
public:
    // Plugs the device in.
    explicit ReplayPlayer(ReplaySource source);
    ~ReplayPlayer();
    ReplayPlayer(const ReplayPlayer&) = delete;
    ReplayPlayer& operator=(const ReplayPlayer&) = delete;

    // The path under which the device's connection reports itself.
    const std::string& DevicePath() const { return device_->Path(); }
    // Set just before the script unplugs the device; outlives the player.
    std::shared_ptr<const std::atomic<bool>> UnpluggedFlag() const { return unplugged_; }
    void Start();
    // True once the play stopped at a fault of the script.
    bool Failed() const { return failed_; }

private:
    void Run(std::stop_token stop);
    // False when the play is to stop.
    bool Play(const ReplayStep& step, const std::stop_token& stop);
    // Unplugging drops what is still queued, so the reads take everything first.
    bool WaitUntilDrained(const std::stop_token& stop);

    ReplaySource source_;
    ReplayParser parser_;
    std::optional<ReplayStep> next_;  // read ahead while setting the device up
    int wakeRead_ = -1;  // readable once the player is to stop: ends a wait for input
    int wakeWrite_ = -1;
    std::atomic<bool> failed_{false};
    std::shared_ptr<Zarel::Sim::VirtualDevice> device_;
    std::shared_ptr<std::atomic<bool>> unplugged_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace orvo
