#pragma once

// The straight line under a cloud of points that hugs its bottom: the clock estimate's
// fit, where every point lies above the truth by a delay and the least-delayed points
// tell most.

#include <span>

namespace Zarel::detail {

struct EnvelopePoint {
    double x = 0;
    double y = 0;
};

struct EnvelopeLine {
    double intercept = 0;
    double slope = 0;
    bool slopeClamped = false;  // the hull's slope was steeper than allowed

    double At(double x) const { return intercept + slope * x; }
};

// A line under every point that hugs the points' lower convex hull across the middle
// of their x range: the mean of the hull's supporting lines there. (The single line
// highest at the mean x, the hull edge above it, minimises the summed distance to the
// points, but takes its slope from that one edge, however short.) A slope beyond
// +-maxSlope is clamped, and the line then lowered to lie under every point. `points`
// sorted by x, at least one.
EnvelopeLine FitLowerEnvelope(std::span<const EnvelopePoint> points, double maxSlope);

}  // namespace Zarel::detail
