// Figure 4: the cost of an enumeration pass against the number of attached devices.

#include "common.hpp"

#include <zarel/orvo_usb.hpp>

#include "api/manager_core.hpp"

#include <algorithm>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ORVO_BENCH_CALLGRIND 1
#endif
#include <cstdio>
#include <map>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;

struct PassTimes {
    double connecting = 0;  // Start's pass: connects every device (µs)
    double later = 0;       // a pass that finds them all connected (µs)
};

PassTimes Ours(int count) {
    auto devices = PlugDevices(count);
    PassTimes t;
    Zarel::OrvoUsb manager;
    auto t0 = Clock::now();
    manager.Start();
    t.connecting = Micros(Clock::now() - t0);
    WaitForBlockedReads(devices, 10s);
    manager.Dispose();
    t0 = Clock::now();
    manager.Start();  // the first Start after a Dispose runs a pass again
    t.later = Micros(Clock::now() - t0);
    for (const auto& d : manager.GetConnectedDevices()) d->Close();
    return t;
}

PassTimes Bare(int count) {
    auto devices = PlugDevices(count);
    PassTimes t;
    auto t0 = Clock::now();
    auto connections = BarePass();
    t.connecting = Micros(Clock::now() - t0);
    WaitForBlockedReads(devices, 10s);
    t0 = Clock::now();
    auto none = BarePass();
    t.later = Micros(Clock::now() - t0);
    return t;
}

// The later pass with `count` devices, in pairs: one manager keeps the devices
// connected; each pair times a bare pass over them (every device opens, gives its
// descriptor and fails at configuration, being configured already) and the manager's
// own pass (ManagerCore::QueryDevices, what a hot-plug follow-up runs; no set-up), back
// to back, the first of the two alternating.
void LaterPassPairs(int count, int pairs, std::vector<double>& ours, std::vector<double>& bare) {
    auto devices = PlugDevices(count);
    Zarel::OrvoUsb owner;  // the sender of the core's events; none is subscribed
    auto core = std::make_shared<Zarel::detail::ManagerCore>(owner, nullptr);
    core->Start();
    WaitForBlockedReads(devices, 10s);
    auto timeOurs = [&] {
        const auto t0 = Clock::now();
        core->QueryDevices();
        ours.push_back(Micros(Clock::now() - t0));
    };
    auto timeBare = [&] {
        const auto t0 = Clock::now();
        auto none = BarePass();
        bare.push_back(Micros(Clock::now() - t0));
    };
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2 == 0) {
            timeBare();
            timeOurs();
        } else {
            timeOurs();
            timeBare();
        }
    }
    for (const auto& d : core->GetConnectedDevices()) d->Close();
    core->Destroy();
}

}  // namespace

void RunEnumeration(const Options& options) {
    const std::vector<int> counts = {0, 1, 8, 32, 127};
    const int reps = options.quick ? 2 : 7;
    std::map<int, std::vector<double>> oursConnecting, oursLater, bareConnecting, bareLater;
    Ours(1);  // first-use costs of the process (window class, backend) stay out of the figures
    Bare(1);
    for (int rep = 0; rep < reps; ++rep)
        for (int n : counts)
            for (int sample = 0; sample < (n == 0 ? 5 : 1); ++sample) {  // the fixed part is small: more samples
                auto b = Bare(n);
                auto o = Ours(n);
                bareConnecting[n].push_back(b.connecting);
                bareLater[n].push_back(b.later);
                oursConnecting[n].push_back(o.connecting);
                oursLater[n].push_back(o.later);
            }
    // The judged figure: many pairs of the pass alone, and the median of their ratios.
    const int pairs = options.quick ? 7 : 41;
    std::vector<double> pairOurs, pairBare;
    LaterPassPairs(127, pairs, pairOurs, pairBare);
    Bus().Reset();
    std::vector<double> pairRatios;
    for (std::size_t i = 0; i < pairOurs.size(); ++i)
        if (pairBare[i] > 0) pairRatios.push_back(pairOurs[i] / pairBare[i]);
    const double laterRatio = Median(pairRatios);
    Record("enumeration: later pass, 127 connected devices, vs bare (median of " + std::to_string(pairs) +
               " pairs of the pass alone)",
           laterRatio, "x", Goal::Below(1.2));

    Table table("Figure 4: enumeration pass cost against attached devices (simulated bus, µs)",
                {"Devices", "Start median", "Start min", "bare pass min", "ratio of min", "ours per device",
                 "later Start median", "later Start min", "bare later min", "ratio of min", "ours per device"});
    // Start holds a fixed set-up (the hot-plug notification) besides its pass: row 0 is
    // that set-up alone. Minima leave out the scheduling noise of the set-up.
    auto minOf = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); };
    const double fixedStart = minOf(oursConnecting[0]), fixedLater = minOf(oursLater[0]);
    auto perDevice = [](double total, double fixed, int n) {
        return total - fixed > 0 ? Fixed((total - fixed) / n) : std::string("~0");
    };
    for (int n : counts) {
        const double oc = minOf(oursConnecting[n]), ol = minOf(oursLater[n]);
        const double bc = minOf(bareConnecting[n]), bl = minOf(bareLater[n]);
        if (n == 127) {
            Record("enumeration: Start's pass, 127 devices, vs bare (minima, Start's set-up taken off)",
                   bc > 0 ? (oc - fixedStart) / bc : 0, "x", Goal::Report());
            Record("enumeration: Start's pass, µs per device (127 devices, minima, set-up taken off)",
                   (oc - fixedStart) / n, "µs", Goal::Report());
            Record("enumeration: bare connecting pass, µs per device (127 devices, minima)", bc / n, "µs",
                   Goal::Report());
        }
        table.Row({std::to_string(n), Fixed(Median(oursConnecting[n])), Fixed(oc), Fixed(bc), Ratio(oc, bc),
                   n ? perDevice(oc, fixedStart, n) : "-", Fixed(Median(oursLater[n])), Fixed(ol), Fixed(bl),
                   Ratio(ol, bl), n ? perDevice(ol, fixedLater, n) : "-"});
    }
    // Growth: the cost of each further device between the sizes, flat when the pass is linear.
    auto slope = [&](std::map<int, std::vector<double>>& m, int a, int b) {
        return (minOf(m[b]) - minOf(m[a])) / (b - a);
    };
    table.Note(std::to_string(reps) + " runs each. Ours: OrvoUsb::Start with the devices attached, then Dispose and "
               "Start again (\"later\": a pass that connects none; each device opens, is counted, and its second "
               "connection fails at configuration). Start also sets up hot-plug notification and waits for the "
               "notification window's thread to report; on a busy machine that one wait at times lasts a "
               "scheduler tick (about 4 ms). The medians carry that, the minima show the pass. Per device: (min - row 0 min) / "
               "devices. Bare: the same layer calls written out (probe, open, descriptor, configuration, two "
               "pipes, a reading thread per device), no notification set-up.");
    table.Note("Growth of the minima, µs per further device, 1->8 / 8->32 / 32->127: Start's pass " +
               Fixed(slope(oursConnecting, 1, 8)) + " / " + Fixed(slope(oursConnecting, 8, 32)) + " / " +
               Fixed(slope(oursConnecting, 32, 127)) + "; later pass " + Fixed(slope(oursLater, 1, 8)) + " / " +
               Fixed(slope(oursLater, 8, 32)) + " / " + Fixed(slope(oursLater, 32, 127)) +
               "; bare " + Fixed(slope(bareConnecting, 32, 127)) + " and " + Fixed(slope(bareLater, 32, 127)) +
               " from 32 to 127.");
    table.Print();

    const auto [lo, hi] = std::minmax_element(pairRatios.begin(), pairRatios.end());
    Table later("Figure 4, the judged figure: a later pass with 127 connected devices, in pairs (µs)",
                {"Pairs", "ours median", "bare median", "ratio: median of pairs",
                 "pairs min - max", "Goal", "This run"});
    later.Row({std::to_string(pairs), Fixed(Median(pairOurs)), Fixed(Median(pairBare)),
               Fixed(laterRatio, 2) + "x", Fixed(*lo, 2) + "x - " + Fixed(*hi, 2) + "x", "<= 1.20x",
               Goal::Below(1.2).Verdict(laterRatio)});
    later.Note("One manager keeps 127 devices connected; each pair times a bare pass over them and the manager's own "
               "pass (the one a hot-plug follow-up runs, which connects none here: no set-up in it), back to back, "
               "the first of the two alternating. The figure is the median of the pairs' ratios, which a busy spell "
               "on a few pairs does not move. The instruction count of the same two passes (callgrind, which the load does not change) is "
               "printed by bench/run beside the figures when valgrind is installed (bench/enumeration-instructions).");
    later.Print();
}

// For bench/enumeration-instructions, run under callgrind: the later pass with 127
// connected devices, ours and the bare one three times each, every pass counted alone
// (the counters zeroed before it and dumped after it under its name).
void RunEnumerationInstructions(const Options&) {
#ifdef ORVO_BENCH_CALLGRIND
    auto devices = PlugDevices(127);
    Zarel::OrvoUsb owner;
    auto core = std::make_shared<Zarel::detail::ManagerCore>(owner, nullptr);
    core->Start();
    WaitForBlockedReads(devices, 60s);
    for (int i = 0; i < 3; ++i) {
        CALLGRIND_ZERO_STATS;
        core->QueryDevices();
        CALLGRIND_DUMP_STATS_AT("ours");
        CALLGRIND_ZERO_STATS;
        auto none = BarePass();
        CALLGRIND_DUMP_STATS_AT("bare");
    }
    for (const auto& d : core->GetConnectedDevices()) d->Close();
    core->Destroy();
    Bus().Reset();
#else
    std::fprintf(stderr, "built without valgrind's callgrind.h\n");
#endif
}

}  // namespace orvo_bench
