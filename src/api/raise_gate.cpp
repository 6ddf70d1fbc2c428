#include "api/raise_gate.hpp"

#include <algorithm>
#include <utility>

namespace Zarel::detail {

RaiseGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), hotPlugGeneration_(other.hotPlugGeneration_) {}

RaiseGate::Pass::~Pass() {
    if (gate_) gate_->Leave(*this);
}

RaiseGate::Pass RaiseGate::Enter(std::optional<std::uint64_t> hotPlugGeneration) {
    std::lock_guard lock(mutex_);
    if (!open_.load(std::memory_order_relaxed)) return {};
    if (hotPlugGeneration && *hotPlugGeneration != hotPlugGeneration_.load(std::memory_order_relaxed)) return {};
    inFlight_.push_back({std::this_thread::get_id(), hotPlugGeneration.has_value()});
    return Pass(this, hotPlugGeneration);
}

bool RaiseGate::StillAdmits(const Pass& pass) const {
    if (!open_.load(std::memory_order_acquire)) return false;
    return !pass.hotPlugGeneration_ ||
           *pass.hotPlugGeneration_ == hotPlugGeneration_.load(std::memory_order_acquire);
}

void RaiseGate::Leave(const Pass& pass) {
    std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    const bool hotPlug = pass.hotPlugGeneration_.has_value();
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                           [&](const InFlight& f) { return f.thread == self && f.hotPlug == hotPlug; });
    if (it != inFlight_.end()) {
        *it = inFlight_.back();
        inFlight_.pop_back();
    }
    left_.notify_all();
}

std::uint64_t RaiseGate::BeginHotPlug() {
    std::lock_guard lock(mutex_);
    const std::uint64_t next = hotPlugGeneration_.load(std::memory_order_relaxed) + 1;
    hotPlugGeneration_.store(next, std::memory_order_release);
    return next;
}

bool RaiseGate::IsCurrentHotPlug(std::uint64_t generation) const {
    return open_.load(std::memory_order_acquire) && generation == hotPlugGeneration_.load(std::memory_order_acquire);
}

template <class Matches>
void RaiseGate::WaitForOtherThreads(std::unique_lock<std::mutex>& lock, Matches matches) {
    const auto self = std::this_thread::get_id();
    left_.wait(lock, [&] {
        return std::none_of(inFlight_.begin(), inFlight_.end(),
                            [&](const InFlight& f) { return f.thread != self && matches(f); });
    });
}

void RaiseGate::RetireHotPlug() {
    std::lock_guard lock(mutex_);
    hotPlugGeneration_.store(hotPlugGeneration_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void RaiseGate::Close() {
    std::unique_lock lock(mutex_);
    open_.store(false, std::memory_order_release);
    hotPlugGeneration_.store(hotPlugGeneration_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    WaitForOtherThreads(lock, [](const InFlight&) { return true; });
}

}  // namespace Zarel::detail
