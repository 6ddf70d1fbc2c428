// Figure 2: event latency, device to host, on the simulated bus; and the share of
// the read loop's 1 ms pause when lines queue up.

#include "common.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/synchronize_invoke.hpp>

#include <any>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <tuple>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
using Devices = std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>;

// Far enough apart that a line never meets the reader in its 1 ms pause.
constexpr auto kSpacing = 2ms;

enum class Path { Bare, Direct, Queue };

const char* PathName(Path p) {
    switch (p) {
        case Path::Bare: return "bare ReadSync thread";
        case Path::Direct: return "no target";
        case Path::Queue: return "SynchronizationQueue";
    }
    return "";
}

// The lines of one device: when each was queued and when its handler saw it.
struct Slot {
    std::vector<Clock::time_point> sent, received;
    std::atomic<std::size_t> count{0};

    void Reset(std::size_t lines) {
        sent.assign(lines, {});
        received.assign(lines, {});
        count = 0;
    }
    // Called by one thread at a time: the reading thread, or the pump.
    void Record(Clock::time_point at) {
        const auto i = count.load(std::memory_order_relaxed);
        if (i < received.size()) received[i] = at;
        count.store(i + 1, std::memory_order_release);
    }
};

struct RoundResult {
    std::vector<double> latencies;  // microseconds
    int metPause = 0;               // lines queued while the reader was not waiting
    std::size_t lost = 0;
};

std::string Line(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "L%06d %06d\r", n % 1000000, (n * 7919) % 1000000);
    return text;  // 15 bytes: one read, and short enough to be copied without allocating
}

bool WaitForCounts(std::vector<Slot>& slots, std::size_t each, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (auto& s : slots) all = all && s.count.load(std::memory_order_acquire) >= each;
        if (all) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// One line on every device every kSpacing, `bursts` times; then the latencies.
RoundResult Feed(const Devices& devices, std::vector<Slot>& slots, int bursts) {
    RoundResult result;
    std::vector<std::string> lines;
    for (int b = 0; b < bursts; ++b) lines.push_back(Line(b));
    const auto start = Clock::now() + 1ms;
    for (int b = 0; b < bursts; ++b) {
        std::this_thread::sleep_until(start + b * kSpacing);
        for (std::size_t d = 0; d < devices.size(); ++d) {
            if (devices[d]->BlockedReads() == 0) {
                ++result.metPause;
                devices[d]->WaitForBlockedRead(20ms);
            }
            slots[d].sent[static_cast<std::size_t>(b)] = Clock::now();
            devices[d]->QueueChunk(lines[static_cast<std::size_t>(b)]);
        }
    }
    WaitForCounts(slots, static_cast<std::size_t>(bursts), 10s);
    for (auto& s : slots) {
        const auto got = std::min(s.count.load(std::memory_order_acquire), s.sent.size());
        result.lost += s.sent.size() - got;
        for (std::size_t i = 0; i < got; ++i) result.latencies.push_back(Micros(s.received[i] - s.sent[i]));
    }
    return result;
}

template <class Body>
RoundResult WithBareReaders(const Devices& devices, std::vector<Slot>& slots, Body body) {
    auto list = Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);
    std::vector<std::unique_ptr<BareReader>> readers;
    for (std::size_t i = 0; i < devices.size(); ++i)
        readers.push_back(std::make_unique<BareReader>(
            static_cast<int>(i), list, [slot = &slots[i]](Clock::time_point at, Zarel::UsbioStatus status, std::string_view data) {
                if (status == 0 && !data.empty()) slot->Record(at);
            }));
    Zarel::CUsbIo::DestroyDeviceList(list);
    WaitForBlockedReads(devices, 5s);
    return body();
}

template <class Body>
RoundResult WithLibrary(const Devices& devices, std::vector<Slot>& slots, Zarel::ISynchronizeInvoke* target, Body body) {
    Zarel::OrvoUsb manager(target);
    manager.LineReceived.Add([](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& args) {
        const auto now = Clock::now();
        if (auto* slot = std::any_cast<Slot*>(&args.Device->Tag)) (*slot)->Record(now);
    });
    manager.Start();
    const auto connected = manager.GetConnectedDevices();
    for (const auto& device : connected)
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (device->Info().Path == devices[i]->Path()) device->Tag = &slots[i];
    WaitForBlockedReads(devices, 5s);
    auto result = body();
    for (const auto& device : connected) device->Close();
    return result;
}

RoundResult RunRound(Path path, const Devices& devices, int bursts, Zarel::ISynchronizeInvoke* queue) {
    std::vector<Slot> slots(devices.size());
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(bursts));
    auto feed = [&] { return Feed(devices, slots, bursts); };
    if (path == Path::Bare) return WithBareReaders(devices, slots, feed);
    return WithLibrary(devices, slots, path == Path::Queue ? queue : nullptr, feed);
}

// Lines queued all at once on one device: the time between consecutive handler calls.
double DrainInterval(Path path, int lines) {
    auto devices = PlugDevices(1);
    std::vector<Slot> slots(1);
    slots[0].Reset(static_cast<std::size_t>(lines));
    auto drain = [&] {
        for (int i = 0; i < lines; ++i) devices[0]->QueueChunk(Line(i));
        WaitForCounts(slots, static_cast<std::size_t>(lines), 30s);
        return RoundResult{};
    };
    if (path == Path::Bare)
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
    struct Key {
        int devices;
        Path path;
        bool operator<(const Key& o) const { return std::tie(devices, path) < std::tie(o.devices, o.path); }
    };
    struct Collected {
        std::vector<double> p50s, p99s, all;
        int metPause = 0;
        std::size_t lost = 0;
    };
    std::map<Key, Collected> collected;
    const Path paths[] = {Path::Bare, Path::Direct, Path::Queue};
    for (int round = 0; round < rounds; ++round) {
        for (int deviceCount : {1, 16}) {
            const int bursts = deviceCount == 1 ? (options.quick ? 300 : 2000) : (options.quick ? 60 : 200);
            auto devices = PlugDevices(deviceCount);
            // Rounds alternate the order of the paths, so that none always runs first.
            for (int k = 0; k < 3; ++k) {
                Path path = paths[(k + round) % 3];
                auto r = RunRound(path, devices, bursts, &queue);
                auto& c = collected[{deviceCount, path}];
                auto s = Summarize(r.latencies);
                c.p50s.push_back(s.p50);
                c.p99s.push_back(s.p99);
                c.all.insert(c.all.end(), r.latencies.begin(), r.latencies.end());
                c.metPause += r.metPause;
                c.lost += r.lost;
            }
        }
    }
    queue.Stop();
    pump.join();

    Table table("Figure 2: event latency, device to host's LineReceived (simulated bus, µs)",
                {"Devices", "Target", "Lines", "p50 ours", "p50 bare", "p50 ratio", "p99 ours", "p99 bare",
                 "p99 ratio", "max ours", "max bare", "met pause ours / bare", "Goal (16 devices: p50 <= 1.5x, p99 <= 2x)"});
    int metPauseTotal = 0;
    std::size_t linesTotal = 0, lostTotal = 0;
    for (int deviceCount : {1, 16}) {
        const auto& bare = collected[{deviceCount, Path::Bare}];
        const double bareP50 = Median(bare.p50s), bareP99 = Median(bare.p99s);
        for (Path path : {Path::Direct, Path::Queue}) {
            const auto& c = collected[{deviceCount, path}];
            const double p50 = Median(c.p50s), p99 = Median(c.p99s);
            std::string goal = "-";
            if (deviceCount == 16) goal = (p50 <= 1.5 * bareP50 && p99 <= 2 * bareP99) ? "met" : "MISSED";
            table.Row({std::to_string(deviceCount), PathName(path), std::to_string(c.all.size()), Fixed(p50),
                       Fixed(bareP50), Ratio(p50, bareP50), Fixed(p99), Fixed(bareP99), Ratio(p99, bareP99),
                       Fixed(Max(c.all)), Fixed(Max(bare.all)),
                       std::to_string(c.metPause) + " / " + std::to_string(bare.metPause), goal});
        }
        for (Path path : paths) {
            metPauseTotal += collected[{deviceCount, path}].metPause;
            linesTotal += collected[{deviceCount, path}].all.size();
            lostTotal += collected[{deviceCount, path}].lost;
        }
    }
    for (int deviceCount : {1, 16})
        table.Row({std::to_string(deviceCount), "libusb under umockdev", "pending", "-", "-", "-", "-", "-", "-", "-",
                   "-", "-", "-"});
    table.Note("One 15-byte line per device every " + std::to_string(kSpacing.count()) +
               " ms on the simulated bus; with 16 devices each burst queues a line on all of them back to back. p50 and p99: median "
               "over " + std::to_string(rounds) + " interleaved rounds; max: over all rounds. Baseline: one bare "
               "thread per device reading the same virtual pipe with ReadSync and taking the time. libusb rows: pending "
               "until the libusb backend and its emulated device are on this branch (baseline there: a bare "
               "libusb_bulk_transfer loop on the same emulated device).");
    table.Note("Met pause: lines whose reader was not yet waiting when their turn came (still in its 1 ms pause "
               "or busy); the feeder then waited for the reader before queuing, so the figure excludes that wait. "
               "In all: " + std::to_string(metPauseTotal) + " of " + std::to_string(linesTotal) + " lines" +
               (lostTotal ? "; lines lost: " + std::to_string(lostTotal) : std::string()) + ".");
    table.Print();

    // The pause's share: lines that queue up wait for it on every read.
    const int drainLines = options.quick ? 100 : 500;
    const double sleep = MeasuredOneMillisecondSleep(options.quick ? 50 : 200);
    std::vector<double> ours, bare;
    for (int i = 0; i < (options.quick ? 1 : 3); ++i) {
        ours.push_back(DrainInterval(Path::Direct, drainLines));
        bare.push_back(DrainInterval(Path::Bare, drainLines));
    }
    const double oursInterval = Median(ours), bareInterval = Median(bare);
    Table pause("Read-loop pause: lines queued back to back on one device",
                {"Measure", "Ours", "Bare reader", "Ratio"});
    pause.Row({"time per line (µs)", Fixed(oursInterval), Fixed(bareInterval), Ratio(oursInterval, bareInterval)});
    pause.Row({"lines per second", Fixed(1e6 / oursInterval, 0), Fixed(1e6 / bareInterval, 0),
               Ratio(bareInterval, oursInterval)});
    pause.Row({"sleep_for(1 ms) here (µs)", Fixed(sleep), "-", "-"});
    pause.Row({"pause share of our time per line", Fixed(100 * sleep / oursInterval) + " %", "-", "-"});
    pause.Note("Median of " + std::string(options.quick ? "1 run" : "3 runs") + " of " +
               std::to_string(drainLines) + " lines; one 15-byte line per read. The pause is the read loop's "
               "designed 1 ms pause after every read; it bounds a device to about one read per millisecond.");
    pause.Print();
}

}  // namespace orvo_bench
