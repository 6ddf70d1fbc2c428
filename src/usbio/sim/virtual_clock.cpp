/*
 * Computes a virtual device's time of day and queues it as heartbeat lines in the device's input.
 * The clock depends only on its settings, its start and the host time asked about, so the sender
 * and a test get the same answer for the same instant. The sender's thread works under the
 * device's mutex when it queues, and ends when stopped or when it finds the device unplugged.
 */
#include "usbio/sim/virtual_clock.hpp"

#include "base/device_wire.hpp"
#include "platform/threads.hpp"
#include "usbio/sim/sim_device_state.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

namespace Zarel::Sim {
namespace {

using std::chrono::nanoseconds;
constexpr std::int64_t kDay = std::chrono::nanoseconds(std::chrono::hours(24)).count();

// The % operator keeps the sign of a negative value, so one day is added back: -1 h becomes 23 h,
// and 25 h becomes 1 h.
nanoseconds FloorModDay(nanoseconds t) {
    const std::int64_t r = t.count() % kDay;
    return nanoseconds(r < 0 ? r + kDay : r);
}

}  // namespace

VirtualClock::VirtualClock(const VirtualClockOptions& options, SteadyTime start,
                           std::chrono::system_clock::time_point utcStart)
    : options_(options),
      start_(start),
      startTimeOfDay_(FloorModDay(std::chrono::duration_cast<nanoseconds>(utcStart.time_since_epoch()))) {}

nanoseconds VirtualClock::TimeOfDayAt(SteadyTime at) const {
    const auto elapsed = std::chrono::duration_cast<nanoseconds>(at - start_);
    // Parts per million of the elapsed time: 50 ppm over one hour adds 180 ms.
    const auto drift = std::chrono::duration_cast<nanoseconds>(
        std::chrono::duration<double, std::nano>(static_cast<double>(elapsed.count()) * options_.DriftPpm * 1e-6));
    auto device = startTimeOfDay_ + options_.Offset + elapsed + drift;
    // The step is timed by the host's elapsed time, without drift, and applies from StepAfter
    // onwards, that instant included.
    if (options_.StepBy != nanoseconds::zero() && elapsed >= options_.StepAfter) device += options_.StepBy;
    return FloorModDay(device);
}

std::int32_t VirtualClock::CountAt(SteadyTime at) const {
    // One count is 100,000 ns, so noon is 432,000,000 and the day's last count, 863,999,999, still
    // fits 32 bits.
    return static_cast<std::int32_t>(TimeOfDayAt(at).count() / 100'000);
}

HeartbeatSender::HeartbeatSender(LibraryAccess::DeviceState& device, const VirtualClockOptions& options)
    : device_(device),
      options_(options),
      clock_(options, std::chrono::steady_clock::now(), std::chrono::system_clock::now()),
      thread_(platform::StartStoppableThread("Sim heartbeat", [this](std::stop_token stop) { Run(stop); })) {}

HeartbeatSender::~HeartbeatSender() {
    thread_.request_stop();
    thread_.join();
}

void HeartbeatSender::Run(const std::stop_token& stop) {
    std::mt19937_64 random(options_.Seed);
    // The distribution needs an upper bound not below its lower one, so negative jitter counts as
    // none.
    std::uniform_int_distribution<std::int64_t> delay(0, std::max<std::int64_t>(0, options_.Jitter.count()));
    // With a size of 0 the chunk loop below would never advance.
    const std::size_t chunkBytes = std::max<std::size_t>(1, options_.ChunkBytes);
    std::mutex sleepMutex;
    std::condition_variable_any sleep;
    // True when `when` was reached, false when a stop was requested, which also ends the sleep
    // early.
    const auto sleepUntil = [&](VirtualClock::SteadyTime when) {
        std::unique_lock lock(sleepMutex);
        return !sleep.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
    };
    for (std::int64_t beat = 0;; ++beat) {
        // Reckoned from the start rather than from the last beat, so delays do not add up: at a 1
        // s interval, beat 3 is due at 3 s.
        const auto readAt = clock_.Start() + beat * options_.Interval;
        if (!sleepUntil(readAt)) return;
        // The line carries the time before the jitter, which therefore acts as a delay in
        // delivery.
        const std::string line = wire::HeartbeatLine(clock_.CountAt(readAt));
        if (!sleepUntil(readAt + nanoseconds(delay(random)))) return;
        // Held for the whole line, so no other input gets between its chunks.
        std::lock_guard lock(device_.mutex);
        if (!device_.plugged) return;
        for (std::size_t pos = 0; pos < line.size(); pos += chunkBytes)
            device_.input.push_back({std::nullopt, line.substr(pos, chunkBytes)});
        device_.changed.notify_all();
    }
}

}  // namespace Zarel::Sim
