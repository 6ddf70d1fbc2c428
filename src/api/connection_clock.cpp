/*
 * Keeps one clock estimator while at least one user has started it; heartbeats and queries share
 * it under a mutex.
 */
#include "api/connection_clock.hpp"

#include "base/diagnostics.hpp"

#include <cstdio>

namespace Zarel::detail {

void ConnectionClock::Start() {
    std::lock_guard lock(mutex_);
    if (users_.fetch_add(1) == 0) estimator_.emplace();
}

void ConnectionClock::Stop() {
    std::lock_guard lock(mutex_);
    // A surplus Stop() is ignored: a negative count would keep the next Start() from creating the
    // estimator.
    if (users_.load() == 0) return;
    if (users_.fetch_sub(1) == 1) estimator_.reset();
}

void ConnectionClock::Feed(std::chrono::steady_clock::time_point readTime, DeviceTicks count, int deviceId) {
    if (users_.load(std::memory_order_relaxed) == 0) return;
    std::optional<std::chrono::nanoseconds> step;
    {
        std::lock_guard lock(mutex_);
        // The unlocked check may be out of date: the last Stop() can come in between.
        if (!estimator_) return;
        step = estimator_->Add(readTime, count);
    }
    if (!step) return;
    char message[128];
    std::snprintf(message, sizeof message, "The device's clock was set by %+.3f s; its clock estimate restarted.",
                  std::chrono::duration<double>(*step).count());
    // Reported with the mutex released; a handler calling back into this clock would otherwise
    // deadlock.
    ReportDiagnostic(DiagnosticKind::ClockStep, message, deviceId);
}

std::optional<DeviceClockEstimate> ConnectionClock::EstimateAt(std::chrono::steady_clock::time_point at) const {
    // The UTC time of `at`, through the two clocks read together now.
    const auto steadyNow = std::chrono::steady_clock::now();
    // An `at` 2 s in the past gives the present UTC time less 2 s.
    const auto utcAt = std::chrono::system_clock::now() -
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - at);
    std::lock_guard lock(mutex_);
    if (!estimator_) return std::nullopt;
    return estimator_->EstimateAt(at, utcAt);
}

}  // namespace Zarel::detail
