/*
 * Puts simulated devices on the bus in two ways. HeartbeatDevices plugs in a number of devices
 * that answer commands and, after Start, send heartbeats built from one shared clock description.
 * ReplayPlayer plugs in a single device and walks a script on its own thread, queuing bytes and
 * read statuses, pausing or unplugging. Both plug in their devices in the constructor, so these
 * are on the bus before Start sends anything.
 */
#include "simulation.hpp"

#include "heartbeat.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

namespace orvo {

namespace {

using namespace std::chrono_literals;
using Zarel::Sim::SimulatedBus;
using Zarel::Sim::VirtualDevice;

// A real device's heartbeat arrives in pieces; so does this one's.
constexpr std::size_t HeartbeatChunkBytes = 8;

// The bus queues each heartbeat line whole, so a reply never lands inside one.
void AnswerCommands(const std::shared_ptr<VirtualDevice>& device) {
    // A shared_ptr captured here would make the device own itself through its listener and never
    // be freed.
    std::weak_ptr<VirtualDevice> weak = device;  // the listener lives inside the device
    device->SetWriteListener([weak](const std::string& bytes) {
        const auto self = weak.lock();
        if (!self) return;
        for (const char c : bytes)
            if (c == '\r') self->QueueChunk("O");
    });
}

// `value` counts units of Duration and may be fractional:
// Nanoseconds<std::chrono::milliseconds>(1.5) gives 1'500'000 ns.
template <class Duration>
std::chrono::nanoseconds Nanoseconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, typename Duration::period>(value));
}

// The library's virtual clock starts from UTC: a device that keeps local time is ahead
// by the time zone's offset.
std::chrono::nanoseconds LocalZoneOffset() {
    constexpr std::int64_t Day = 864'000'000;  // tenths of a millisecond
    const auto now = std::chrono::system_clock::now();
    const auto utc = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000>>>(
                         now.time_since_epoch()).count() % Day;
    // Both sides are times of day, so the difference can be a whole day off when the dates differ.
    // At 23:30 UTC and 01:30 local it is 54'000'000 - 846'000'000 = -792'000'000; adding Day gives
    // 72'000'000, which is +2 h.
    std::int64_t zone = (TimeOfDayCount(now) - utc) % Day;
    if (zone >= Day / 2) zone -= Day;
    if (zone < -Day / 2) zone += Day;
    return std::chrono::microseconds(zone * 100);
}

Zarel::Sim::VirtualClockOptions ClockOptions(const SimulatedClock& clock, int seed) {
    Zarel::Sim::VirtualClockOptions options;
    options.Offset = LocalZoneOffset() + Nanoseconds<std::chrono::seconds>(clock.offsetSeconds);
    options.DriftPpm = clock.driftPpm;
    options.Jitter = Nanoseconds<std::chrono::milliseconds>(clock.jitterMs);
    options.Interval = Nanoseconds<std::chrono::seconds>(clock.intervalSeconds);
    options.StepBy = Nanoseconds<std::chrono::seconds>(clock.stepSeconds);
    options.StepAfter = Nanoseconds<std::chrono::seconds>(clock.stepAtSeconds);
    options.ChunkBytes = HeartbeatChunkBytes;
    options.Seed = static_cast<std::uint64_t>(seed);
    return options;
}

}  // namespace

HeartbeatDevices::HeartbeatDevices(int count, const SimulatedClock& clock) : clock_(clock) {
    for (int i = 1; i <= count; ++i) {
        Zarel::Sim::VirtualDeviceOptions options;
        options.SerialNumber = "SIM" + std::to_string(i);
        auto device = SimulatedBus::Instance().Plug(options);
        // Must come before the move below, which leaves `device` empty.
        AnswerCommands(device);
        devices_.push_back(std::move(device));
    }
}

HeartbeatDevices::~HeartbeatDevices() {
    for (const auto& device : devices_) {
        device->StopHeartbeat();
        device->SetWriteListener({});
    }
}

void HeartbeatDevices::Start() {
    int seed = 0;
    // Seeds run 1, 2, 3 in plug order: different for each device, the same on every run.
    for (const auto& device : devices_) device->StartHeartbeat(ClockOptions(clock_, ++seed));
}

ReplayPlayer::ReplayPlayer(ReplayScript script) : script_(std::move(script)) {
    Zarel::Sim::VirtualDeviceOptions options;
    options.SerialNumber = "REPLAY";
    device_ = SimulatedBus::Instance().Plug(options);
}

// Assigning an empty jthread requests stop and joins, so Run has ended before any member it uses
// is destroyed.
ReplayPlayer::~ReplayPlayer() { thread_ = {}; }

void ReplayPlayer::Start() {
    // The thread stays joinable after Run returns, so a second Start does not replay the script.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

bool ReplayPlayer::WaitUntilDrained(const std::stop_token& stop) {
    // The bus offers no wake-up on stop, so the wait goes in short slices.
    while (!stop.stop_requested())
        if (device_->WaitUntilInputDrained(50ms)) return true;
    return false;
}

void ReplayPlayer::Run(std::stop_token stop) {
    for (const auto& step : script_.steps) {
        if (stop.stop_requested()) return;
        std::visit(
            [&](const auto& s) {
                using Step = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<Step, ReplayChunk>) {
                    device_->QueueChunk(s.bytes);
                } else if constexpr (std::is_same_v<Step, ReplaySleep>) {
                    std::unique_lock lock(mutex_);
                    // The predicate is never true, so only the elapsed time or a stop request ends
                    // the pause; a spurious wake-up does not shorten it.
                    wake_.wait_for(lock, stop, s.duration, [] { return false; });
                } else if constexpr (std::is_same_v<Step, ReplayReadStatus>) {
                    device_->QueueReadStatus(s.status);
                } else if constexpr (std::is_same_v<Step, ReplayUnplug>) {
                    // Bytes queued by earlier steps must be read before the device goes. This
                    // return leaves only the lambda; the check at the top of the loop then ends
                    // Run. The flag is set before Unplug, so it already holds when the unplug
                    // takes effect.
                    if (!WaitUntilDrained(stop)) return;
                    *unplugged_ = true;
                    SimulatedBus::Instance().Unplug(device_, s.status);
                }
            },
            step);
    }
}

}  // namespace orvo
