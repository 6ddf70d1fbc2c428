/*
 * Fits a line under a set of points by building their lower convex hull and extending its edge at
 * the mean x, within a slope limit.
 */
#include "api/lower_envelope.hpp"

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
    // Points must come in ascending x. With (0,0), (1,5), (2,1) the cross product at the last
    // point is -9, so (1,5) is dropped.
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
    double sumX = 0;
    for (const auto& p : points) sumX += p.x;
    // At least one point is required, here and for the hull below.
    const double meanX = sumX / static_cast<double>(points.size());

    const auto hull = LowerHull(points);
    EnvelopeLine line;
    if (hull.size() == 1) {
        line.intercept = hull.front().y;
        return line;
    }
    // Of all lines under the points, the edge spanning the mean x has the least total vertical
    // distance to them.
    std::size_t edge = 0;
    while (edge + 2 < hull.size() && hull[edge + 1].x <= meanX) ++edge;
    const auto& a = hull[edge];
    const auto& b = hull[edge + 1];
    line.slope = (b.y - a.y) / (b.x - a.x);
    line.intercept = a.y - line.slope * a.x;
    if (line.slope > maxSlope || line.slope < -maxSlope) {
        line.slope = std::clamp(line.slope, -maxSlope, maxSlope);
        line.slopeClamped = true;
        // The clamped slope leaves the edge, so the intercept is taken anew from all points, as
        // the highest that keeps the line under them.
        double lowest = points.front().y - line.slope * points.front().x;
        for (const auto& p : points) lowest = std::min(lowest, p.y - line.slope * p.x);
        line.intercept = lowest;
    }
    return line;
}

}  // namespace Zarel::detail
