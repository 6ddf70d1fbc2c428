#include "decode/clock_estimator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Zarel::detail {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kTicksPerDay = 864'000'000;
constexpr std::int64_t kNanosecondsPerTick = 100'000;
constexpr std::int64_t kNanosecondsPerDay = kTicksPerDay * kNanosecondsPerTick;
constexpr double kSecondsPerTick = 1e-4;
// The count's own resolution: the device's clock lies somewhere within one tick of it.
constexpr double kResolution = kSecondsPerTick;
// The drift is fitted only from this many heartbeats on; before, a slope from two or
// three points of a few seconds is mostly delay.
constexpr std::size_t kMinimumForDrift = 3;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t FloorMod(std::int64_t value, std::int64_t modulus) {
    const std::int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

}  // namespace

ClockEstimator::ClockEstimator(ClockEstimatorOptions options) : options_(options) {}

void ClockEstimator::Reset() { *this = ClockEstimator(options_); }

std::optional<nanoseconds> ClockEstimator::Add(SteadyTime receipt, DeviceTicks count) {
    const std::int64_t raw = count.count();
    if (!started_) {
        started_ = true;
        origin_ = receipt;
        originTicks_ = FloorMod(raw, kTicksPerDay);
        lastReceipt_ = receipt;
        lastCount_ = raw;
        lastTicks_ = originTicks_;
        Accept({0, 0});
        return std::nullopt;
    }
    if (receipt < lastReceipt_) return std::nullopt;

    // Midnight: of the advances the count allows (its change plus whole days), the one
    // nearest the host's elapsed time is the device's.
    const double elapsedTicks = Seconds(receipt - lastReceipt_) / kSecondsPerTick;
    std::int64_t advance = raw - lastCount_;
    advance += std::llround((elapsedTicks - static_cast<double>(advance)) / kTicksPerDay) * kTicksPerDay;
    lastTicks_ += advance;
    lastReceipt_ = receipt;
    lastCount_ = raw;

    const double x = Seconds(receipt - origin_);
    const double d = static_cast<double>(lastTicks_ - originTicks_) * kSecondsPerTick;
    const EnvelopePoint sample{x, x - d};
    const double residual = sample.y - line_.At(x);
    const double threshold = std::chrono::duration<double>(options_.stepThreshold).count();
    if (std::abs(residual) > threshold) return Suspect(sample, residual);
    suspects_.clear();  // they were late, or a passing fluke
    Accept(sample);
    return std::nullopt;
}

std::optional<nanoseconds> ClockEstimator::Suspect(EnvelopePoint sample, double residual) {
    if (!suspects_.empty() && (residual > 0) != (suspectResidual_ > 0)) suspects_.clear();
    suspects_.push_back(sample);
    suspectResidual_ = residual;
    // Only the latest stretch counts, so that a backlog being read before a level run
    // does not hold the run back, and the suspects stay few.
    const double persistence = std::chrono::duration<double>(options_.stepPersistence).count();
    while (static_cast<int>(suspects_.size()) > options_.stepConfirmations &&
           suspects_.back().x - suspects_[1].x >= 2 * persistence)
        suspects_.pop_front();
    const double persisted = suspects_.back().x - suspects_.front().x;
    if (static_cast<int>(suspects_.size()) < options_.stepConfirmations || persisted < persistence ||
        !SuspectsLevel())
        return std::nullopt;

    // The device's clock was set: what came before no longer describes it. An estimate
    // of fewer heartbeats than the confirmation had no more weight than the suspects:
    // it restarts without calling that a step.
    double lowest = suspects_.front().y - line_.At(suspects_.front().x);
    for (const auto& p : suspects_) lowest = std::min(lowest, p.y - line_.At(p.x));
    const bool wasEstablished = static_cast<int>(window_.size()) >= options_.stepConfirmations;
    window_.assign(suspects_.begin(), suspects_.end());
    suspects_.clear();
    Refit();
    if (!wasEstablished) return std::nullopt;
    // y = x - d: the device clock jumped by the opposite of the distance from the fit,
    // plus a delay; the least delayed suspect tells it best.
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(-lowest));
}

// Whether the suspects lie as far off the fit all through their run: the least delayed
// of each third of it agree.
bool ClockEstimator::SuspectsLevel() const {
    const double first = suspects_.front().x;
    const double span = std::max(suspects_.back().x - first, 1e-9);
    std::array<double, 3> least;
    least.fill(std::numeric_limits<double>::infinity());
    for (const auto& p : suspects_) {
        const auto third = std::min<std::size_t>(2, static_cast<std::size_t>(3 * (p.x - first) / span));
        least[third] = std::min(least[third], p.y - line_.At(p.x));
    }
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (double l : least) {
        if (std::isinf(l)) continue;  // a third without a heartbeat
        low = std::min(low, l);
        high = std::max(high, l);
    }
    // Ordinary delays differ by this much between a few heartbeats; the fit's own
    // drift may be off by up to the most a clock drifts.
    const double tolerance = std::chrono::duration<double>(options_.stepThreshold).count() / 10 +
                             2 * options_.maxDriftPpm * 1e-6 * span;
    return high - low <= tolerance;
}

void ClockEstimator::Accept(EnvelopePoint sample) {
    window_.push_back(sample);
    while (window_.size() > options_.window) window_.pop_front();
    Refit();
}

void ClockEstimator::Refit() {
    const std::vector<EnvelopePoint> points(window_.begin(), window_.end());
    const std::size_t n = points.size();
    driftFitted_ = n >= kMinimumForDrift;
    if (driftFitted_) {
        line_ = FitLowerEnvelope(points, options_.maxDriftPpm * 1e-6);
    } else {
        line_ = {};
        line_.intercept = std::min_element(points.begin(), points.end(), [](auto& a, auto& b) { return a.y < b.y; })->y;
    }
    // The fit rests on a few hull points whose own delay is unknown. The spacing of
    // the earliest arrivals above the fit measures it: some 3 sqrt(n) heartbeats up
    // (at most 32), the smallest delays are that far apart.
    std::vector<double> residuals;
    residuals.reserve(n);
    for (const auto& p : points) residuals.push_back(std::max(0.0, p.y - line_.At(p.x)));
    const auto up = static_cast<std::size_t>(3 * std::sqrt(static_cast<double>(n)));
    const std::size_t k = std::min(n - 1, std::clamp<std::size_t>(up, 2, 32));
    std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(k), residuals.end());
    delaySpread_ = residuals[k];

    // The heartbeats that pin the fit are those that came about as early as any: after
    // a backlog of late ones they lie only at the window's end, and the fit's slope is
    // known only as well as their stretch allows.
    double sumX = 0;
    std::size_t pinned = 0;
    double from = points.back().x;
    double to = points.front().x;
    for (const auto& p : points) {
        if (p.y - line_.At(p.x) > delaySpread_) continue;
        sumX += p.x;
        ++pinned;
        from = std::min(from, p.x);
        to = std::max(to, p.x);
    }
    meanX_ = sumX / static_cast<double>(pinned);
    span_ = to - from;
}

std::optional<DeviceClockEstimate> ClockEstimator::EstimateAt(SteadyTime at, UtcTime utcAt) const {
    if (window_.empty()) return std::nullopt;
    const double x = Seconds(at - origin_);
    const double deviceSeconds = x - line_.At(x);

    DeviceClockEstimate estimate;
    estimate.HostTime = at;
    const std::int64_t deviceNs = originTicks_ * kNanosecondsPerTick + std::llround(deviceSeconds * 1e9);
    estimate.DeviceTimeOfDay = nanoseconds(FloorMod(deviceNs, kNanosecondsPerDay));
    estimate.OffsetFromSteady = nanoseconds(deviceNs) - std::chrono::duration_cast<nanoseconds>(at.time_since_epoch());
    const std::int64_t utcOfDay =
        FloorMod(std::chrono::duration_cast<nanoseconds>(utcAt.time_since_epoch()).count(), kNanosecondsPerDay);
    estimate.OffsetFromUtc = nanoseconds(
        FloorMod(estimate.DeviceTimeOfDay.count() - utcOfDay + kNanosecondsPerDay / 2, kNanosecondsPerDay) -
        kNanosecondsPerDay / 2);
    estimate.DriftPpm = -line_.slope * 1e6;
    estimate.Heartbeats = static_cast<int>(window_.size());

    // The fit is pinned within the delay spread at both ends of the window: between
    // them the error stays within it, beyond them it grows with the lever of the
    // distance from the window's middle.
    const double n = static_cast<double>(window_.size());
    const double distance = std::abs(x - meanX_);
    const double halfSpan = std::max(span_ / 2, 1e-3);
    double bound = kResolution + delaySpread_ * (1 + distance / halfSpan);
    // The first heartbeats may all have come late: that doubt fades as they add up.
    const double priorDelay = std::chrono::duration<double>(options_.priorDelay).count();
    bound += priorDelay * (std::exp2(1 - n) + 1 / (n * std::sqrt(n)));
    if (!driftFitted_) bound += options_.priorDriftPpm * 1e-6 * (distance + span_);
    if (line_.slopeClamped) bound += 2 * options_.maxDriftPpm * 1e-6 * (distance + span_);
    // Heartbeats far off the fit wait to tell a delay from a set clock: until then the
    // estimate may be off by as much, and by that heartbeat's own delay.
    if (!suspects_.empty())
        bound += std::abs(suspectResidual_) + std::chrono::duration<double>(options_.stepThreshold).count();
    estimate.Uncertainty = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(bound));
    return estimate;
}

}  // namespace Zarel::detail
