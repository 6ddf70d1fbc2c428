// Figure 4: the cost of an enumeration pass against the number of attached devices.

#include "common.hpp"

#include <zarel/orvo_usb.hpp>

#include <algorithm>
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
    Bus().Reset();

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
            // The pass alone: Start's fixed set-up (row 0, no device) taken off.
            Record("enumeration: later pass, 127 connected devices, vs bare (minima, Start's set-up taken off)",
                   bl > 0 ? (ol - fixedLater) / bl : 0, "x", Goal::Below(1.2));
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
}

}  // namespace orvo_bench
