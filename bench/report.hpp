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
