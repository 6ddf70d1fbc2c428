// The clock estimate's error after 10, 60 and 600 heartbeats, on synthetic heartbeat
// sequences with a known device clock (100 ppm drift, delivery delay evenly spread up
// to 1 or 3 ms), in simulated time: thousands of device-hours in seconds.
//   orvo_clock_bench [--quick] [--seed N]   (N: the first run's seed, 1 by default)

#include "decode/clock_estimator.hpp"
#include "report.hpp"
#include "support/clock_scenario.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvo_bench;
using Zarel::detail::ClockEstimator;
using Zarel::Testing::ClockScenario;
using Zarel::Testing::ClockScenarioRun;
using Zarel::Testing::TimeOfDayDifference;

// Must stay in ascending order: Repetition walks the list with one index and takes the last entry
// as the length of every run, so the index moves past the end only as the loop finishes.
constexpr int kCheckpoints[] = {10, 60, 600};
constexpr int kRepetitions = 3;
constexpr double kGoalMs = 1.0;  // after 60 heartbeats at 3 ms of jitter, worst repetition

// What one repetition gathered at one checkpoint. errorsMs and boundsMs grow together, one entry
// per simulated device, so their size is also the total that outsideBound is counted against.
struct Cell {
    std::vector<double> errorsMs;
    std::vector<double> boundsMs;
    int outsideBound = 0;
};

struct Config {
    const char* name;
    double jitterMs;
    double outlierRate;
};

double Ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One repetition: `runs` devices, each followed for 600 heartbeats; at each checkpoint
// the estimate is read at a random instant before the next heartbeat, as a line would.
std::vector<Cell> Repetition(const Config& config, int runs, std::uint64_t seedBase, double& microsPerHeartbeat) {
    std::vector<Cell> cells(std::size(kCheckpoints));
    // Draws the start times and reading instants. As it is seeded from seedBase alone and drawn
    // from equally often whatever the config, the same seed gives every config the same start
    // times and the same shares of the heartbeat interval.
    std::mt19937_64 random(seedBase);
    Clock::duration spent{};
    long heartbeats = 0;
    for (int run = 0; run < runs; ++run) {
        ClockScenario scenario;
        scenario.driftPpm = 100;
        scenario.jitterMs = config.jitterMs;
        scenario.outlierRate = config.outlierRate;
        scenario.startSeconds = std::uniform_real_distribution<double>(0, 86400)(random);
        // The factor keeps the seeds of neighbouring repetitions apart as long as there are fewer
        // than 100,003 runs: with 1000 runs, base 1 covers 100,003 to 101,002 and base 2 starts at
        // 200,006.
        scenario.seed = seedBase * 100'003 + static_cast<std::uint64_t>(run);
        ClockScenarioRun device(scenario);
        ClockEstimator estimator;
        std::size_t next = 0;
        for (int i = 1; i <= kCheckpoints[std::size(kCheckpoints) - 1]; ++i) {
            const auto heartbeat = device.Next();
            // Only Add is inside the timed span; generating the heartbeat and reading the estimate
            // stay out of the cost figure.
            const auto start = Clock::now();
            estimator.Add(heartbeat.receipt, heartbeat.count);
            spent += Clock::now() - start;
            ++heartbeats;
            if (i != kCheckpoints[next]) continue;
            const auto until = device.SendTimeOf(i);  // the next heartbeat's
            const double share = std::uniform_real_distribution<double>(0, 1)(random);
            // The share scales the time left until the next send. With a receipt at 10.002 s, the
            // next send at 11.000 s and a share of 0.25, the estimate is read at 10.2515 s. The
            // scaled duration is floating point, hence the cast back to clock ticks.
            const auto at = heartbeat.receipt + std::chrono::duration_cast<Clock::duration>((until - heartbeat.receipt) * share);
            const auto estimate = estimator.EstimateAt(at, {});
            // Compared in seconds, then turned into milliseconds. A device that starts at 86,000 s
            // passes midnight (86,400 s) within its 600 heartbeats, so the two values are compared
            // as times of day, not simply subtracted.
            const double error =
                std::abs(TimeOfDayDifference(Ms(estimate->DeviceTimeOfDay) / 1000, device.TrueTimeOfDay(at))) * 1000;
            cells[next].errorsMs.push_back(error);
            cells[next].boundsMs.push_back(Ms(estimate->Uncertainty));
            if (error > Ms(estimate->Uncertainty)) ++cells[next].outsideBound;
            ++next;
        }
    }
    // A mean over the whole repetition, short and long histories alike: 1000 runs make 600,000
    // heartbeats.
    microsPerHeartbeat = Micros(spent) / static_cast<double>(heartbeats);
    return cells;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::uint64_t firstSeed = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        // Without a value after it, --seed is ignored; text that is not a number gives seed 0.
        if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) firstSeed = std::strtoull(argv[++i], nullptr, 10);
    }
    const int runs = quick ? 100 : 1000;
    const Config configs[] = {{"1 ms", 1, 0}, {"3 ms", 3, 0}, {"3 ms, 1 % of heartbeats 20 ms late", 3, 0.01}};

    Table table("Figure 7: clock estimate, error after N heartbeats (synthetic, 100 ppm drift, one a second), ms",
                {"Jitter", "Heartbeats", "Run", "p50", "p99", "max", "uncertainty p50", "outside uncertainty",
                 "Goal (3 ms, 60: max < 1 ms)"});
    double worstGoalMax = 0;
    std::vector<double> costs;
    for (const auto& config : configs) {
        std::vector<std::vector<Cell>> repetitions;
        for (int r = 0; r < kRepetitions; ++r) {
            double micros = 0;
            // Repetitions take consecutive seeds, so --seed 5 runs 5, 6 and 7, again for each
            // config.
            repetitions.push_back(Repetition(config, runs, firstSeed + static_cast<std::uint64_t>(r), micros));
            costs.push_back(micros);
        }
        for (std::size_t c = 0; c < std::size(kCheckpoints); ++c) {
            for (int r = 0; r < kRepetitions; ++r) {
                const auto& cell = repetitions[static_cast<std::size_t>(r)][c];
                const auto summary = Summarize(cell.errorsMs);
                std::string goal = "-";
                // The outlier test is needed because the third config also has 3 ms of jitter but
                // is not held to the goal.
                if (config.jitterMs == 3 && config.outlierRate == 0 && kCheckpoints[c] == 60) {
                    worstGoalMax = std::max(worstGoalMax, summary.max);
                    goal = summary.max < kGoalMs ? "met" : "MISSED";
                }
                table.Row({config.name, std::to_string(kCheckpoints[c]), std::to_string(r + 1), Fixed(summary.p50, 3),
                           Fixed(summary.p99, 3), Fixed(summary.max, 3), Fixed(Median(cell.boundsMs), 3),
                           std::to_string(cell.outsideBound) + " of " + std::to_string(cell.errorsMs.size()), goal});
            }
        }
    }
    table.Note(std::to_string(runs) + " simulated devices per run, each with its own start time of day and delays; " +
               "the error is read at a random instant between the Nth heartbeat's arrival and the next one, " +
               "as for a line. Delay: evenly spread from 0 to the jitter. Three runs with different seeds.");
    table.Note("Worst of the three runs, 3 ms jitter after 60 heartbeats: max " + Fixed(worstGoalMax, 3) +
               " ms (goal < 1 ms: " + (worstGoalMax < kGoalMs ? "met" : "MISSED") + ").");
    table.Note("Cost of one heartbeat in the estimate (fit renewed over up to 512 heartbeats): median " +
               Fixed(Median(costs), 2) + " us, worst run " + Fixed(Max(costs), 2) + " us.");
    table.Print();
    return 0;  // a missed goal shows in the table; the other figures still follow
}
