// Figure 2 on the simulated bus: event latency, device to host; and the share of the
// read loop's 1 ms pause when lines queue up.

#include "common.hpp"
#include "latency.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <any>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
using Devices = std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>;

// Far enough apart that a line never meets the reader in its 1 ms pause.
constexpr auto kSpacing = 2ms;

std::vector<FeedTarget> Targets(const Devices& devices) {
    std::vector<FeedTarget> targets;
    for (const auto& d : devices)
        targets.push_back({[d] { return d->BlockedReads() > 0; }, [d] { d->WaitForBlockedRead(20ms); },
                           [d](const std::string& line) { d->QueueChunk(line); }});
    return targets;
}

template <class Body>
void WithBareReaders(const Devices& devices, std::vector<Slot>& slots, Body body) {
    auto list = Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);
    std::vector<std::unique_ptr<BareReader>> readers;
    for (std::size_t i = 0; i < devices.size(); ++i)
        readers.push_back(std::make_unique<BareReader>(
            static_cast<int>(i), list,
            [slot = &slots[i]](Clock::time_point at, Zarel::UsbioStatus status, std::string_view data) {
                if (status == 0 && !data.empty()) slot->Record(at);
            }));
    Zarel::CUsbIo::DestroyDeviceList(list);
    WaitForBlockedReads(devices, 5s);
    body();
}

template <class Body>
void WithLibrary(const Devices& devices, std::vector<Slot>& slots, Zarel::ISynchronizeInvoke* target, Body body) {
    Zarel::OrvoUsb manager(target);
    std::vector<std::string> paths;
    for (const auto& device : devices) paths.push_back(device->Path());
    const auto connected = StartRecording(manager, paths, slots);
    WaitForBlockedReads(devices, 5s);
    body();
    for (const auto& device : connected) device->Close();
}

RoundResult RunRound(LatencyPath path, const Devices& devices, int bursts, Zarel::ISynchronizeInvoke* queue) {
    std::vector<Slot> slots(devices.size());
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(bursts));
    RoundResult result;
    auto feed = [&] { result = Feed(Targets(devices), slots, bursts, kSpacing); };
    if (path == LatencyPath::Bare)
        WithBareReaders(devices, slots, feed);
    else
        WithLibrary(devices, slots, path == LatencyPath::Queue ? queue : nullptr, feed);
    return result;
}

// Lines queued all at once on one device: the time between consecutive handler calls.
double DrainInterval(LatencyPath path, int lines) {
    auto devices = PlugDevices(1);
    std::vector<Slot> slots(1);
    slots[0].Reset(static_cast<std::size_t>(lines));
    auto drain = [&] {
        for (int i = 0; i < lines; ++i) devices[0]->QueueChunk(NumberedLine(i));
        WaitForCounts(slots, static_cast<std::size_t>(lines), 30s);
    };
    if (path == LatencyPath::Bare)
        WithBareReaders(devices, slots, drain);
    else
        WithLibrary(devices, slots, nullptr, drain);
    const auto got = std::min<std::size_t>(slots[0].count, static_cast<std::size_t>(lines));
    if (got < 2) return 0;
    return Micros(slots[0].received[got - 1] - slots[0].received[0]) / static_cast<double>(got - 1);
}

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
    queue.SetOwnerThread(pump.get_id());

    const int rounds = options.quick ? 1 : 5;
    LatencyFigure figure;
    const LatencyPath paths[] = {LatencyPath::Bare, LatencyPath::Direct, LatencyPath::Queue};
    for (int round = 0; round < rounds; ++round) {
        for (int deviceCount : {1, 16}) {
            const int bursts = deviceCount == 1 ? (options.quick ? 300 : 2000) : (options.quick ? 60 : 200);
            auto devices = PlugDevices(deviceCount);
            // Rounds rotate the order of the paths, so that none always runs first.
            for (int k = 0; k < 3; ++k) {
                const auto path = paths[(k + round) % 3];
                figure.Add(deviceCount, path, RunRound(path, devices, bursts, &queue));
            }
        }
    }
    queue.Stop();
    pump.join();
    figure.Print("Figure 2: event latency, device to host's LineReceived (simulated bus, µs)",
                 {"One 15-byte line per device every " + std::to_string(kSpacing.count()) +
                      " ms; with 16 devices each burst queues a line on all of them back to back. p50 and p99: "
                      "median over " + std::to_string(rounds) + " interleaved rounds; max: over all rounds. "
                      "Baseline: one bare thread per device reading the same virtual pipe with ReadSync and "
                      "taking the time, nothing else."});

    // The pause's share: lines that queue up wait for it on every read.
    const int drainLines = options.quick ? 100 : 500;
    const double sleep = MeasuredOneMillisecondSleep(options.quick ? 50 : 200);
    std::vector<double> ours, bare;
    for (int i = 0; i < (options.quick ? 1 : 3); ++i) {
        ours.push_back(DrainInterval(LatencyPath::Direct, drainLines));
        bare.push_back(DrainInterval(LatencyPath::Bare, drainLines));
    }
    const double oursInterval = Median(ours), bareInterval = Median(bare);
    Table pause("Read-loop pause: lines queued back to back on one device (simulated bus)",
                {"Measure", "Ours", "Bare reader", "Ratio"});
    pause.Row({"time per line (µs)", Fixed(oursInterval), Fixed(bareInterval), Ratio(oursInterval, bareInterval)});
    pause.Row({"lines per second", Fixed(1e6 / oursInterval, 0), Fixed(1e6 / bareInterval, 0),
               Ratio(bareInterval, oursInterval)});
    pause.Row({"sleep_for(1 ms) here (µs)", Fixed(sleep), "-", "-"});
    pause.Row({"pause share of our time per line", Fixed(100 * sleep / oursInterval) + " %", "-", "-"});
    pause.Note("Median of " + std::string(options.quick ? "1 run" : "3 runs") + " of " + std::to_string(drainLines) +
               " lines, one 15-byte line per read. The read loop pauses 1 ms after every read by design; that "
               "bounds a device to about one read per millisecond.");
    pause.Print();
}

}  // namespace orvo_bench
