// Figure 2 on the simulated bus: event latency, device to host; and the share of the
// read loop's 1 ms pause when lines queue up.

#include "common.hpp"
#include "latency.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <any>
#include <functional>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
using Devices = std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>;

// Far enough apart that a line never meets the reader in its 1 ms pause.
constexpr auto kSpacing = 2ms;

// Reader i opens index i of the list and writes to slot i, so `slots` needs at least as many
// entries as `devices` and must not be resized while the readers exist. They live until `body` has
// returned.
template <class Body>
void WithBareReaders(const Devices& devices, std::vector<Slot>& slots, Body body, bool pause = false) {
    auto list = Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);
    std::vector<std::unique_ptr<BareReader>> readers;
    for (std::size_t i = 0; i < devices.size(); ++i)
        readers.push_back(std::make_unique<BareReader>(
            static_cast<int>(i), list,
            [slot = &slots[i]](Clock::time_point at, Zarel::UsbioStatus status, std::string_view data) {
                // Failed and empty reads are not events; counting them would shift the later lines
                // against the times they were sent.
                if (status == 0 && !data.empty()) slot->Record(at);
            },
            pause));
    // Released once every reader has been constructed, before the measured part begins.
    Zarel::CUsbIo::DestroyDeviceList(list);
    // Measuring starts when the reads are blocked, or after 5 s at most, so that thread start-up
    // does not show in the first lines.
    WaitForBlockedReads(devices, 5s);
    body();
}

// A null `target` is the direct path; a queue here gives the path through the pump. As with the
// bare readers, `body` runs while everything is connected.
template <class Body>
void WithLibrary(const Devices& devices, std::vector<Slot>& slots, Zarel::ISynchronizeInvoke* target, Body body) {
    Zarel::OrvoUsb manager(target);
    std::vector<std::string> paths;
    // Kept in the order of `devices`, so that path i, device i and slot i belong together.
    for (const auto& device : devices) paths.push_back(device->Path());
    const auto connected = StartRecording(manager, paths, slots);
    WaitForBlockedReads(devices, 5s);
    body();
    // Closed explicitly while the manager still exists; it is destroyed only when this function
    // returns.
    for (const auto& device : connected) device->Close();
}

RoundResult RunRound(LatencyPath path, const Devices& devices, int bursts, Zarel::ISynchronizeInvoke* queue,
                     bool randomGaps) {
    // Each round gets slots of its own, prepared for one line per burst, so no times carry over
    // from another path.
    std::vector<Slot> slots(devices.size());
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(bursts));
    RoundResult result;
    // Handed on as the body to run between connecting and tearing down. It fills `result` by
    // reference, which is why the return below comes after the branch.
    auto feed = [&] { result = Feed(SimulatedTargets(devices), slots, bursts, kSpacing, randomGaps); };
    if (path == LatencyPath::Bare || path == LatencyPath::BarePaused)
        WithBareReaders(devices, slots, feed, path == LatencyPath::BarePaused);
    else
        WithLibrary(devices, slots, path == LatencyPath::Queue ? queue : nullptr, feed);
    return result;
}

// Rounds of every path for each device count; the rounds rotate the order of the
// paths, so that none always runs first.
LatencyFigure Measure(const std::vector<int>& counts, const std::vector<LatencyPath>& paths, int rounds,
                      const std::function<int(int)>& bursts, Zarel::ISynchronizeInvoke* queue, bool randomGaps) {
    LatencyFigure figure;
    for (int round = 0; round < rounds; ++round)
        for (int deviceCount : counts) {
            // Plugged once per round and device count, then shared by all paths, so the paths of a
            // round are compared on the same virtual devices.
            auto devices = PlugDevices(deviceCount);
            for (std::size_t k = 0; k < paths.size(); ++k) {
                // With three paths, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2,
                // 0, 1. Slow drift of the machine is thus spread over the paths.
                const auto path = paths[(k + static_cast<std::size_t>(round)) % paths.size()];
                figure.Add(deviceCount, path, RunRound(path, devices, bursts(deviceCount), queue, randomGaps));
            }
        }
    return figure;
}

// Lines queued all at once on one device: the time between consecutive handler calls.
double DrainInterval(LatencyPath path, int lines) {
    auto devices = PlugDevices(1);
    std::vector<Slot> slots(1);
    slots[0].Reset(static_cast<std::size_t>(lines));
    auto drain = [&] {
        // Queued without any gap, so the reader finds the next line ready after each read and its
        // own pace sets the interval.
        for (int i = 0; i < lines; ++i) devices[0]->QueueChunk(NumberedLine(i));
        WaitForCounts(slots, static_cast<std::size_t>(lines), 30s);
    };
    if (path == LatencyPath::BarePaused)
        WithBareReaders(devices, slots, drain, true);
    else
        WithLibrary(devices, slots, nullptr, drain);
    // The wait can end after 30 s with fewer lines than asked for, and only lines that arrived
    // have a time. The upper bound keeps the index within the lines the slot was prepared for.
    const auto got = std::min<std::size_t>(slots[0].count, static_cast<std::size_t>(lines));
    // One line has no interval; returning here also avoids dividing by zero.
    if (got < 2) return 0;
    // n lines have n - 1 gaps: 100 lines whose first and last are 118.8 ms apart give 118800 / 99
    // = 1200 µs. Counting from the first received line leaves out the initial wake-up.
    return Micros(slots[0].received[got - 1] - slots[0].received[0]) / static_cast<double>(got - 1);
}

// sleep_for promises at least 1 ms, and timer and scheduler add to it. The pause's share is
// therefore worked out from the measured median and not from the nominal 1000 µs.
double MeasuredOneMillisecondSleep(int samples) {
    std::vector<double> v;
    for (int i = 0; i < samples; ++i) {
        auto t0 = Clock::now();
        std::this_thread::sleep_for(1ms);
        v.push_back(Micros(Clock::now() - t0));
    }
    return Median(v);
}

}  // namespace

void RunLatency(const Options& options) {
    Zarel::SynchronizationQueue queue;
    std::thread pump([&] { queue.RunUntilStopped(); });
    // The id exists only once the thread has been started, so the owner is set here, before the
    // first measurement hands the queue any work.
    queue.SetOwnerThread(pump.get_id());

    const int rounds = options.quick ? 1 : 3;
    const std::vector<LatencyPath> allPaths = {LatencyPath::Bare, LatencyPath::Direct, LatencyPath::Queue};
    const std::string roundsNote = "p50 and p99: median over " + std::to_string(rounds) +
                                   " interleaved rounds; max: over all rounds. Baseline: one bare thread per device "
                                   "reading the same virtual pipe with ReadSync and taking the time, nothing else.";
    // One device sends 2000 lines per round, 16 devices send 200 each, 3200 together. More devices
    // need fewer bursts for a useful sample, which keeps the run short.
    auto figure = Measure({1, 16}, allPaths, rounds,
                          [&](int n) { return n == 1 ? (options.quick ? 300 : 2000) : (options.quick ? 60 : 200); },
                          &queue, false);
    // Only the 16-device case is judged, and the direct path has a tighter first goal (1.2) than
    // the others (2). The single-device figures are reported without goals.
    figure.Print("Figure 2: event latency, device to host's LineReceived (simulated bus, µs)", "latency",
                 [](int n, LatencyPath path) {
                     if (n != 16) return LatencyGoals{};
                     return path == LatencyPath::Direct ? LatencyGoals{Goal::Below(1.2), Goal::Below(2), Goal::Report()}
                                                        : LatencyGoals{Goal::Below(2), Goal::Below(2), Goal::Report()};
                 },
                 {"One 15-byte line per device every " + std::to_string(kSpacing.count()) +
                  " ms; with 16 devices each burst queues a line on all of them back to back. " + roundsNote});

    // BarePaused joins in here because random gaps let lines fall into the pause; it shows how
    // much of the latency the pause alone explains.
    auto gaps = Measure({1, 16}, {LatencyPath::Bare, LatencyPath::BarePaused, LatencyPath::Direct}, rounds,
                        [&](int n) { return n == 1 ? (options.quick ? 300 : 2000) : (options.quick ? 60 : 200); },
                        &queue, true);
    gaps.Print("Event latency with random gaps between lines, 0.5 to 3.5 ms (simulated bus, µs)", "random gaps",
               nullptr,
               {"The same lines at the same mean rate (one every 2 ms per device), each gap drawn uniformly from 0.5 "
                "to 3.5 ms, so that lines also arrive while the reading thread is still in its 1 ms pause after the "
                "previous read: those lines wait out the rest of the pause, and the met pause column counts them. " +
                roundsNote});

    // The pump returns from RunUntilStopped only after Stop, so the join has to follow it. The
    // drain runs below use no queue.
    queue.Stop();
    pump.join();

    // The pause's share: lines that queue up wait for it on every read.
    const int drainLines = options.quick ? 100 : 500;
    const double sleep = MeasuredOneMillisecondSleep(options.quick ? 50 : 200);
    std::vector<double> ours, bare;
    for (int i = 0; i < (options.quick ? 1 : 3); ++i) {
        // Both roads are drained in turn within each repetition, so a change in machine load
        // affects both medians alike.
        ours.push_back(DrainInterval(LatencyPath::Direct, drainLines));
        bare.push_back(DrainInterval(LatencyPath::BarePaused, drainLines));
    }
    const double oursInterval = Median(ours), bareInterval = Median(bare);
    Table pause("Read-loop pause: lines queued back to back on one device (simulated bus)",
                {"Measure", "Ours", "Bare reader with the 1 ms pause", "Ratio"});
    pause.Row({"time per line (µs)", Fixed(oursInterval), Fixed(bareInterval), Ratio(oursInterval, bareInterval)});
    // Rates are the inverse of intervals, so the ratio's arguments swap: 1250 µs against 1000 µs
    // is 800 against 1000 lines per second, or 0.8.
    pause.Row({"lines per second", Fixed(1e6 / oursInterval, 0), Fixed(1e6 / bareInterval, 0),
               Ratio(bareInterval, oursInterval)});
    pause.Row({"sleep_for(1 ms) here (µs)", Fixed(sleep), "-", "-"});
    // Uses the measured sleep: 1060 µs of sleep in a 1200 µs interval is a share of about 88 %.
    pause.Row({"pause share of our time per line", Fixed(100 * sleep / oursInterval) + " %", "-", "-"});
    pause.Note("Median of " + std::string(options.quick ? "1 run" : "3 runs") + " of " + std::to_string(drainLines) +
               " lines, one 15-byte line per read. The read loop pauses 1 ms after every read by design; that "
               "bounds a device to about one read per millisecond.");
    pause.Print();
    Record("read-loop pause: time per line when lines queue up on one device", oursInterval, "µs", Goal::Report());
}

void RunScale(const Options& options) {
    Zarel::SynchronizationQueue queue;
    std::thread pump([&] { queue.RunUntilStopped(); });
    queue.SetOwnerThread(pump.get_id());
    const int rounds = options.quick ? 1 : 5;
    const std::string roundsNote = "p50 and p99: median over " + std::to_string(rounds) +
                                   " interleaved rounds; max: over all rounds. Baselines: one bare thread per device "
                                   "reading the same virtual pipe with ReadSync and taking the time, nothing else; and "
                                   "the same with the library's 1 ms pause after every read (exact sleep timing).";
    // Four paths over five rounds: the rotation gives each path the first place once, and the
    // fifth round repeats the order of the first.
    auto scale = Measure({64, 127}, {LatencyPath::Bare, LatencyPath::BarePaused, LatencyPath::Direct, LatencyPath::Queue},
                         rounds, [&](int) { return options.quick ? 40 : 150; }, &queue, false);
    scale.Print("Scale: event latency with 64 and 127 connected devices (simulated bus, µs)", "scale latency",
                [](int n, LatencyPath path) {
                    LatencyGoals g;
                    // The one judged figure is the direct path at 127 devices, against the
                    // baseline with the pause. Everything else keeps the default goals.
                    if (n == 127 && path == LatencyPath::Direct) g.p99Paused = Goal::Below(1.5);
                    return g;
                },
                {"As figure 2, a burst of one line on every device every " + std::to_string(kSpacing.count()) +
                 " ms. " + roundsNote});
    queue.Stop();
    pump.join();
}

}  // namespace orvo_bench
