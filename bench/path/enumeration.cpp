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
    Bus().Reset();

    Table table("Figure 4: enumeration pass cost against attached devices (simulated bus, µs)",
                {"Devices", "Start ours", "pass ours", "pass bare", "ratio", "ours per device", "later Start ours",
                 "later pass ours", "later pass bare", "ratio", "ours per device"});
    // Start holds a fixed set-up (the hot-plug notification) besides its pass: row 0 is that
    // set-up alone, and "pass" is Start less row 0.
    const double fixedStart = Median(oursConnecting[0]), fixedLater = Median(oursLater[0]);
    const double bareFixed = Median(bareConnecting[0]), bareFixedLater = Median(bareLater[0]);
    for (int n : counts) {
        const double oc = Median(oursConnecting[n]), ol = Median(oursLater[n]);
        const double op = oc - fixedStart, olp = ol - fixedLater;
        const double bp = Median(bareConnecting[n]) - bareFixed, blp = Median(bareLater[n]) - bareFixedLater;
        if (n == 0) {
            table.Row({"0", Fixed(oc), "-", "-", "-", "-", Fixed(ol), "-", "-", "-", "-"});
            continue;
        }
        // Below the set-up's own spread the difference says nothing.
        auto shown = [](double v) { return v > 0 ? Fixed(v) : std::string("~0"); };
        auto perDevice = [&](double v) { return v > 0 ? Fixed(v / n) : std::string("-"); };
        table.Row({std::to_string(n), Fixed(oc), shown(op), shown(bp), op > 0 ? Ratio(op, bp) : "-", perDevice(op),
                   Fixed(ol), shown(olp), shown(blp), olp > 0 ? Ratio(olp, blp) : "-", perDevice(olp)});
    }
    // Growth: the cost of each further device between the sizes, flat when the pass is linear.
    auto slope = [&](std::map<int, std::vector<double>>& m, int a, int b) {
        return (Median(m[b]) - Median(m[a])) / (b - a);
    };
    table.Note("Median of " + std::to_string(reps) + " runs. Ours: OrvoUsb::Start with the devices attached, then "
               "Dispose and Start again (\"later\": a pass that connects none; each device opens, is counted, and "
               "its second connection fails at configuration). Bare: the same layer calls written out (probe, "
               "open, descriptor, configuration, two pipes, a reading thread per device) with no notification "
               "set-up.");
    table.Note("Growth, µs per further device, 1->8 / 8->32 / 32->127: Start's pass " +
               Fixed(slope(oursConnecting, 1, 8)) + " / " + Fixed(slope(oursConnecting, 8, 32)) + " / " +
               Fixed(slope(oursConnecting, 32, 127)) + "; later pass " + Fixed(slope(oursLater, 1, 8)) + " / " +
               Fixed(slope(oursLater, 8, 32)) + " / " + Fixed(slope(oursLater, 32, 127)) + ".");
    table.Print();
}

}  // namespace orvo_bench
