/*
 * Drives virtual devices on the simulated bus, either with heartbeats or from a script.
 * HeartbeatDevices plugs its devices in and Start sets their clocks going. ReplayPlayer plugs one
 * device in, and its thread takes lines from the source, parses them and plays each step until the
 * script ends, a fault occurs or the player is destroyed. Two signals stop that thread: the pipe
 * ends a wait for input, and the stop token ends a sleep or a wait for the queue to drain.
 */
#include "replay/simulation.hpp"

#include "format/time_of_day.hpp"

#include "format/event_format.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace orvo {

namespace {

using namespace std::chrono_literals;
using Zarel::Sim::SimulatedBus;
using Zarel::Sim::VirtualDevice;

// A real device's heartbeat arrives in pieces; so does this one's.
constexpr std::size_t HeartbeatChunkBytes = 8;

// The bus queues each heartbeat line whole, so a reply never lands inside one.
void AnswerCommands(const std::shared_ptr<VirtualDevice>& device) {
    std::weak_ptr<VirtualDevice> weak = device;  // the listener lives inside the device
    device->SetWriteListener([weak](const std::string& bytes) {
        const auto self = weak.lock();
        if (!self) return;
        // Answers carriage returns, not writes: a command split over two writes gets one "O", and
        // two commands in one write get two.
        for (const char c : bytes)
            if (c == '\r') self->QueueChunk("O");
    });
}

// Reads `value` in units of Duration: 1.5 with milliseconds gives 1'500'000 ns. Fractions of a
// nanosecond are cut off.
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
    // Local and UTC time of day can lie on different sides of midnight, so the difference is
    // brought into -12 h up to, but not including, +12 h. With UTC 23:00 and local 01:00 it is
    // 36'000'000 - 828'000'000 = -792'000'000; adding a day gives 72'000'000, which is 2 h.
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

// Seeds run from 1 in plug order, so devices differ from each other but keep their seeds from run
// to run.
void HeartbeatDevices::Start() {
    int seed = 0;
    for (const auto& device : devices_) device->StartHeartbeat(ClockOptions(clock_, ++seed));
}

// The parser takes its name from source_, not from the parameter, which has been moved from by
// then. This relies on source_ being declared before parser_.
ReplayPlayer::ReplayPlayer(ReplaySource source) : source_(std::move(source)), parser_(source_.Name()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    Zarel::Sim::VirtualDeviceOptions options;
    options.SerialNumber = "REPLAY";
    device_ = SimulatedBus::Instance().Plug(options);
    // A file's first @stall holds from the start, before anything can be sent. (A
    // file can be read here without waiting; a stream cannot.)
    if (!source_.Rewindable()) return;
    // Reads up to the first step that is not @stall and keeps it in next_ for Run, because its
    // line is already gone from the source. Leading stalls are applied here and dropped.
    while (!next_) {
        const auto line = source_.NextLine(-1);
        if (!line) break;
        next_ = parser_.Line(*line);
        if (next_ && std::holds_alternative<ReplayStallWrites>(*next_)) {
            device_->SetWriteStalled(true);
            next_.reset();
        }
    }
}

ReplayPlayer::~ReplayPlayer() {
    // The order matters: the pipe is written first, since a thread waiting in poll does not notice
    // the stop token. Assigning to thread_ then requests the stop and joins, and only after that
    // may the descriptors be closed.
    [[maybe_unused]] const auto written = ::write(wakeWrite_, "S", 1);
    thread_ = {};  // stops and joins
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void ReplayPlayer::Start() {
    // A finished thread stays joinable until it is joined, so a second call does nothing even
    // after the play has ended.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

bool ReplayPlayer::WaitUntilDrained(const std::stop_token& stop) {
    // The bus offers no wake-up on stop, so the wait goes in short slices.
    while (!stop.stop_requested())
        if (device_->WaitUntilInputDrained(50ms)) return true;
    return false;
}

bool ReplayPlayer::Play(const ReplayStep& step, const std::stop_token& stop) {
    return std::visit(
        [&](const auto& s) {
            using Step = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<Step, ReplayChunk>) {
                device_->QueueChunk(s.bytes);
            } else if constexpr (std::is_same_v<Step, ReplaySleep>) {
                std::unique_lock lock(mutex_);
                // The predicate is never true, so a spurious wake-up cannot shorten the pause;
                // only the full time or a stop ends it.
                wake_.wait_for(lock, stop, s.duration, [] { return false; });
            } else if constexpr (std::is_same_v<Step, ReplayReadStatus>) {
                device_->QueueReadStatus(s.status);
            } else if constexpr (std::is_same_v<Step, ReplayStallWrites>) {
                device_->SetWriteStalled(true);
            } else if constexpr (std::is_same_v<Step, ReplayUnplug>) {
                // The flag is set before the unplug, so whoever sees the device vanish already
                // finds it true. If a stop comes during the drain, the device stays plugged in.
                if (!WaitUntilDrained(stop)) return false;
                *unplugged_ = true;
                SimulatedBus::Instance().Unplug(device_, s.status);
            }
            return !stop.stop_requested();
        },
        step);
}

void ReplayPlayer::Run(std::stop_token stop) {
    try {
        if (next_ && !Play(*next_, stop)) return;
        while (const auto line = source_.NextLine(wakeRead_)) {
            if (const auto step = parser_.Line(*line); step && !Play(*step, stop)) return;
        }
        // A wake-up also ends the loop above. Without this test it would pass for the end of the
        // script and lead on to the final unplug.
        if (source_.Stopped()) return;
        if (const auto last = parser_.End()) Play(*last, stop);
    } catch (const ReplayScriptError& e) {
        failed_ = true;
        const std::string message = "orvo: " + SafeText(e.what()) + "\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), message.size());
        // Chunks queued before the fault are still delivered before the device goes.
        if (WaitUntilDrained(stop)) {
            *unplugged_ = true;
            SimulatedBus::Instance().Unplug(device_);
        }
    }
}

}  // namespace orvo
