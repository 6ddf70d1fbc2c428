#include "decode/lower_envelope.hpp"

#include <algorithm>
#include <vector>

namespace Zarel::detail {
namespace {

// > 0 when o, a, b turn left (counter-clockwise).
double Cross(const EnvelopePoint& o, const EnvelopePoint& a, const EnvelopePoint& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Andrew's monotone chain, lower half; of points with the same x only the lowest counts.
std::vector<EnvelopePoint> LowerHull(std::span<const EnvelopePoint> points) {
    std::vector<EnvelopePoint> hull;
    hull.reserve(points.size());
    for (const auto& p : points) {
        if (!hull.empty() && hull.back().x == p.x) {
            if (p.y >= hull.back().y) continue;
            hull.pop_back();
        }
        while (hull.size() >= 2 && Cross(hull[hull.size() - 2], hull.back(), p) <= 0) hull.pop_back();
        hull.push_back(p);
    }
    return hull;
}

}  // namespace

EnvelopeLine FitLowerEnvelope(std::span<const EnvelopePoint> points, double maxSlope) {
    const auto hull = LowerHull(points);
    EnvelopeLine line;
    if (hull.size() == 1) {
        line.intercept = hull.front().y;
        return line;
    }
    // The hull's supporting lines across the middle of the window, averaged: each lies
    // under every point, so their mean does too, and one short hull edge near the
    // middle no longer decides the slope alone.
    constexpr int kSupports = 13;
    constexpr double kFrom = 0.2, kTo = 0.8;
    const double first = points.front().x, span = points.back().x - first;
    std::size_t edge = 0;
    for (int i = 0; i < kSupports; ++i) {
        const double at = first + span * (kFrom + (kTo - kFrom) * i / (kSupports - 1));
        while (edge + 2 < hull.size() && hull[edge + 1].x <= at) ++edge;
        const auto& a = hull[edge];
        const auto& b = hull[edge + 1];
        const double slope = (b.y - a.y) / (b.x - a.x);
        line.slope += slope / kSupports;
        line.intercept += (a.y - slope * a.x) / kSupports;
    }
    if (line.slope > maxSlope || line.slope < -maxSlope) {
        line.slope = std::clamp(line.slope, -maxSlope, maxSlope);
        line.slopeClamped = true;
        double lowest = points.front().y - line.slope * points.front().x;
        for (const auto& p : points) lowest = std::min(lowest, p.y - line.slope * p.x);
        line.intercept = lowest;
    }
    return line;
}

}  // namespace Zarel::detail
