#pragma once

// Small helpers shared by the benchmarks: order statistics and Markdown tables.

#include <chrono>
#include <string>
#include <vector>

namespace orvo_bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile (0 < p <= 100) of unsorted samples; 0 when there are none.
double Percentile(std::vector<double> samples, double p);
double Median(std::vector<double> samples);
double Max(const std::vector<double>& samples);

struct LatencySummary {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};
LatencySummary Summarize(const std::vector<double>& samples);

// "12.3" with `decimals` digits after the point.
std::string Fixed(double value, int decimals = 1);
// ours / baseline as "1.23x", or "n/a" without a baseline.
std::string Ratio(double ours, double baseline);

// A figure's goal: the figure must stay at most, or at least, at `limit`.
struct Goal {
    enum Kind { None, AtMost, AtLeast } kind = None;
    double limit = 0;
    static Goal Report() { return {}; }
    static Goal Below(double limit) { return {AtMost, limit}; }
    static Goal Above(double limit) { return {AtLeast, limit}; }
    bool MetBy(double value) const {
        return kind == None || (kind == AtMost ? value <= limit : value >= limit);
    }
    // "met" / "MISSED" for a table cell, "-" without a goal.
    std::string Verdict(double value) const;
};

// Hands one figure of this run to bench/run, which sets ORVO_BENCH_RESULTS to a file
// and sums up every figure over its runs; nothing without that variable. `unit` is
// "x" for a ratio.
void Record(const std::string& name, double value, const std::string& unit, Goal goal);

// One Markdown table, printed in one go.
class Table {
public:
    Table(std::string title, std::vector<std::string> columns);
    void Row(std::vector<std::string> cells);
    void Note(std::string line);  // printed under the table
    void Print() const;

private:
    std::string title_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<std::string> notes_;
};

}  // namespace orvo_bench
