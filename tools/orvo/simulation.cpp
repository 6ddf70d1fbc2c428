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
constexpr auto HeartbeatPeriod = 1s;

void AnswerCommands(const std::shared_ptr<VirtualDevice>& device, std::shared_ptr<std::mutex> lineLock) {
    std::weak_ptr<VirtualDevice> weak = device;  // the listener lives inside the device
    device->SetWriteListener([weak, lineLock](const std::string& bytes) {
        const auto self = weak.lock();
        if (!self) return;
        const std::lock_guard lock(*lineLock);
        for (const char c : bytes)
            if (c == '\r') self->QueueChunk("O");
    });
}

}  // namespace

HeartbeatDevices::HeartbeatDevices(int count) {
    for (int i = 1; i <= count; ++i) {
        Zarel::Sim::VirtualDeviceOptions options;
        options.SerialNumber = "SIM" + std::to_string(i);
        auto device = SimulatedBus::Instance().Plug(options);
        AnswerCommands(device, lineLock_);
        devices_.push_back(std::move(device));
    }
}

HeartbeatDevices::~HeartbeatDevices() {
    thread_ = {};  // stops and joins
    for (const auto& device : devices_) device->SetWriteListener({});
}

void HeartbeatDevices::Start() {
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void HeartbeatDevices::Run(std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto chunks = HeartbeatChunks(TimeOfDayCount(std::chrono::system_clock::now()), HeartbeatChunkBytes);
        {
            const std::lock_guard line(*lineLock_);
            for (const auto& device : devices_)
                if (device->IsPlugged())
                    for (const auto& chunk : chunks) device->QueueChunk(chunk);
        }
        next += HeartbeatPeriod;
        wake_.wait_until(lock, stop, next, [] { return false; });
    }
}

ReplayPlayer::ReplayPlayer(ReplayScript script) : script_(std::move(script)) {
    Zarel::Sim::VirtualDeviceOptions options;
    options.SerialNumber = "REPLAY";
    device_ = SimulatedBus::Instance().Plug(options);
}

ReplayPlayer::~ReplayPlayer() { thread_ = {}; }

void ReplayPlayer::Start() {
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
                    wake_.wait_for(lock, stop, s.duration, [] { return false; });
                } else if constexpr (std::is_same_v<Step, ReplayReadStatus>) {
                    device_->QueueReadStatus(s.status);
                } else if constexpr (std::is_same_v<Step, ReplayUnplug>) {
                    if (!WaitUntilDrained(stop)) return;
                    *unplugged_ = true;
                    SimulatedBus::Instance().Unplug(device_, s.status);
                }
            },
            step);
    }
}

}  // namespace orvo
