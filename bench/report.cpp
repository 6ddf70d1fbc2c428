/*
 * Turns raw samples into percentiles and formatted cells, collects those cells into a Markdown
 * table, and appends single figures to a results file. Every order statistic but the maximum goes
 * through Percentile. A Table gathers rows and notes in memory and writes nothing until Print.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace orvo_bench {

// Taken by value because the selection below reorders the samples.
double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    // The rank counts from 1: the median of 5 samples has rank ceil(2.5) = 3, the p99 of 100
    // samples rank 99.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
    // Without the lower bound, a p of 0 would give rank 0 and an index before the first sample.
    rank = std::clamp<std::size_t>(rank, 1, samples.size());
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank - 1), samples.end());
    return samples[rank - 1];
}

double Median(std::vector<double> samples) { return Percentile(std::move(samples), 50); }

double Max(const std::vector<double>& samples) {
    return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

LatencySummary Summarize(const std::vector<double>& samples) {
    return {Percentile(samples, 50), Percentile(samples, 99), Max(samples), samples.size()};
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Ratio(double ours, double baseline) {
    // Written as a negation so that a NaN baseline also gives "n/a".
    if (!(baseline > 0)) return "n/a";
    return Fixed(ours / baseline, 2) + "x";
}

std::string Goal::Verdict(double value) const {
    if (kind == None) return "-";
    return MetBy(value) ? "met" : "MISSED";
}

void Record(const std::string& name, double value, const std::string& unit, Goal goal) {
    const char* path = std::getenv("ORVO_BENCH_RESULTS");
    if (!path || !*path) return;
    // Appending lets the figures of many calls and processes gather in one file.
    std::ofstream out(path, std::ios::app);
    const char* kind = goal.kind == Goal::AtMost ? "<=" : goal.kind == Goal::AtLeast ? ">=" : "-";
    out << name << '\t' << value << '\t' << unit << '\t' << kind << '\t' << goal.limit << '\n';
}

Table::Table(std::string title, std::vector<std::string> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::Row(std::vector<std::string> cells) {
    // Short rows are padded with empty cells and surplus cells dropped, so each row fits the
    // header.
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

void Table::Note(std::string line) { notes_.push_back(std::move(line)); }

void Table::Print() const {
    std::string out = "\n### " + title_ + "\n\n|";
    for (const auto& c : columns_) out += " " + c + " |";
    out += "\n|";
    for (std::size_t i = 0; i < columns_.size(); ++i) out += i == 0 ? "---|" : "---:|";
    out += "\n";
    for (const auto& row : rows_) {
        out += "|";
        for (const auto& cell : row) out += " " + cell + " |";
        out += "\n";
    }
    // The blank line ends the Markdown table; without it the first note would be read as another
    // row.
    if (!notes_.empty()) out += "\n";
    for (const auto& n : notes_) out += n + "\n";
    std::cout << out << std::flush;
}

}  // namespace orvo_bench
