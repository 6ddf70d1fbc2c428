// Figure 4: the cost of an enumeration pass against the number of attached devices.

#include "common.hpp"

#include <zarel/orvo_usb.hpp>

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

}  // namespace

void RunEnumeration(const Options& options) {
    const std::vector<int> counts = {0, 1, 8, 32, 127};
    const int reps = options.quick ? 1 : 5;
    std::map<int, std::vector<double>> oursConnecting, oursLater, bareConnecting, bareLater;
    for (int rep = 0; rep < reps; ++rep)
        for (int n : counts) {
            auto b = Bare(n);
            auto o = Ours(n);
            bareConnecting[n].push_back(b.connecting);
            bareLater[n].push_back(b.later);
            oursConnecting[n].push_back(o.connecting);
            oursLater[n].push_back(o.later);
        }
    Bus().Reset();

    Table table("Figure 4: enumeration pass cost against attached devices (simulated bus, µs)",
                {"Devices", "Start's pass ours", "bare", "ratio", "ours per device", "Later pass ours", "bare",
                 "ratio", "ours per device"});
    for (int n : counts) {
        const double oc = Median(oursConnecting[n]), bc = Median(bareConnecting[n]);
        const double ol = Median(oursLater[n]), bl = Median(bareLater[n]);
        table.Row({std::to_string(n), Fixed(oc), Fixed(bc), Ratio(oc, bc), n ? Fixed(oc / n) : "-", Fixed(ol),
                   Fixed(bl), Ratio(ol, bl), n ? Fixed(ol / n) : "-"});
    }
    // Growth: the cost of each further device between the sizes, which stays flat when the pass is linear.
    auto slope = [&](std::map<int, std::vector<double>>& m, int a, int b) {
        return (Median(m[b]) - Median(m[a])) / (b - a);
    };
    table.Note("Median of " + std::to_string(reps) + " runs. Ours: OrvoUsb::Start with the devices attached, then "
               "Dispose and Start again (a pass that connects none: each device opens, is counted, and its second "
               "connection fails at configuration). Start also holds the fixed set-up (row 0). Bare: the same "
               "layer calls written out (probe, open, descriptor, configuration, two pipes, a reading thread).");
    table.Note("Growth, µs per further device, 1->8 / 8->32 / 32->127: Start's pass " +
               Fixed(slope(oursConnecting, 1, 8)) + " / " + Fixed(slope(oursConnecting, 8, 32)) + " / " +
               Fixed(slope(oursConnecting, 32, 127)) + "; later pass " + Fixed(slope(oursLater, 1, 8)) + " / " +
               Fixed(slope(oursLater, 8, 32)) + " / " + Fixed(slope(oursLater, 32, 127)) + ".");
    table.Print();
}

}  // namespace orvo_bench
