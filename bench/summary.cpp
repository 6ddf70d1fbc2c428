// Sums up the figures of several runs of the benchmarks (bench/run): for each figure
// the median with the smallest and largest run, and whether its goal was met in the
// worst run, which is the only way a goal counts as met.
//
//   orvo_bench_summary RESULTS RUNS      RESULTS: lines "name\tvalue\tunit\tgoal\tlimit"

#include "report.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One value per line read for the figure; unit and goal are those of its latest line.
struct Figure {
    std::vector<double> values;
    std::string unit;
    orvo_bench::Goal goal;
};

std::string Show(double value, const std::string& unit) {
    if (unit == "x") return orvo_bench::Fixed(value, 2) + "x";
    // Small values keep more digits: 3.14159 µs shows as "3.142 µs", 250.26 µs as "250.3 µs".
    return orvo_bench::Fixed(value, value < 10 ? 3 : 1) + (unit.empty() ? "" : " " + unit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: orvo_bench_summary RESULTS RUNS\n";
        return 2;
    }
    const int runs = std::atoi(argv[2]);
    std::ifstream in(argv[1]);
    // Keeps the names in order of first appearance, since the map sorts them alphabetically.
    std::vector<std::string> order;
    std::map<std::string, Figure> figures;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, value, unit, kind, limit;
        // A line with fewer than five fields is skipped whole, before it can create a figure.
        if (!std::getline(fields, name, '\t') || !std::getline(fields, value, '\t') ||
            !std::getline(fields, unit, '\t') || !std::getline(fields, kind, '\t') || !std::getline(fields, limit))
            continue;
        auto [it, added] = figures.try_emplace(name);
        if (added) order.push_back(name);
        it->second.values.push_back(std::stod(value));
        it->second.unit = unit;
        const double bound = std::stod(limit);
        // Any other kind, such as the "-" that Record writes, means no goal, and the limit is
        // dropped.
        it->second.goal = kind == "<=" ? orvo_bench::Goal::Below(bound)
                          : kind == ">=" ? orvo_bench::Goal::Above(bound)
                                         : orvo_bench::Goal::Report();
    }
    orvo_bench::Table table("Every figure over " + std::to_string(runs) + " runs",
                            {"Figure", "Runs", "Median", "Min - max", "Goal", "Worst run", "Goal in the worst run"});
    int met = 0, missed = 0;
    for (const auto& name : order) {
        const auto& f = figures[name];
        // Safe to dereference: a name enters the order only together with its first value.
        const auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
        std::string goal = "-", worst = "-", verdict = "-";
        if (f.goal.kind != orvo_bench::Goal::None) {
            // The worst run is the largest value under an upper limit and the smallest under a
            // lower one. With "<= 2" and runs of 1.5, 1.8 and 2.1, the worst is 2.1 and the goal
            // is missed, though the median meets it.
            const double w = f.goal.kind == orvo_bench::Goal::AtMost ? *hi : *lo;
            goal = std::string(f.goal.kind == orvo_bench::Goal::AtMost ? "<= " : ">= ") + Show(f.goal.limit, f.unit);
            worst = Show(w, f.unit);
            // A figure recorded in only 4 of 5 runs is missed even when all four values meet the
            // limit.
            const bool ok = f.goal.MetBy(w) && static_cast<int>(f.values.size()) >= runs;
            verdict = ok ? "met" : "MISSED";
            (ok ? met : missed)++;
        }
        // With an even number of runs the median is the lower middle value: the second smallest of
        // 4.
        table.Row({name, std::to_string(f.values.size()), Show(orvo_bench::Median(f.values), f.unit),
                   Show(*lo, f.unit) + " - " + Show(*hi, f.unit), goal, worst, verdict});
    }
    table.Note("Each run is a separate process; the runs of all figures were interleaved in random order. A goal "
               "counts as met only when the worst of the runs meets it (and every run produced the figure). Goals "
               "met: " + std::to_string(met) + ", missed: " + std::to_string(missed) + ".");
    table.Print();
    // Missed goals show only in the table; the exit status stays 0.
    return 0;
}
