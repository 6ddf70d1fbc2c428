// The C interface's event path (orvousb.h) beside the C++ handler's, in the same run.
//
// Latency: C++ managers and C managers live side by side, each with a simulated device
// of its own, and lines go to the devices in turn, the paths alternating: both paths
// meet the same machine at the same moments, which a shared, loaded machine needs
// (rounds of one path after the other gave ratios from 0.9x to 1.5x for the same code).
// Throughput: 16 devices on one manager, every device's pipe kept full, the two paths in
// alternating rounds.
//
//   orvo_capi_bench [--quick] [--runs N] [--control]
// --control puts a second C++ manager in the C manager's place: the ratio it prints is
// the measurement's own spread on this machine.

#include <zarel/orvo_usb.hpp>
#include <zarel/orvousb.h>
#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Zarel::Sim::SimulatedBus;
using Zarel::Sim::VirtualDevice;

// Each line's queuing time and the time its handler saw it; one device's lines.
struct Recording {
    std::vector<Clock::time_point> queued, seen;
    std::atomic<std::size_t> count{0};
    explicit Recording(std::size_t lines) : queued(lines), seen(lines) {}
    void Seen() {
        const auto i = count.load(std::memory_order_relaxed);
        if (i < seen.size()) seen[i] = Clock::now();
        count.store(i + 1, std::memory_order_release);
    }
};

void OnCLine(void* userData, const orvo_event*) { static_cast<Recording*>(userData)->Seen(); }
void OnCCount(void* userData, const orvo_event*) {
    static_cast<std::atomic<std::size_t>*>(userData)->fetch_add(1, std::memory_order_relaxed);
}

enum class Path { Cxx, C };
const char* Name(int k, bool control) {
    return k == 0 ? "C++ LineReceived handler" : control ? "control: C++ handler in the C path's place" : "C callback (orvousb.h)";
}

// One started manager of `path` whose LineReceived calls `fn(data)`; closes its
// devices when it goes. Disposed after its first pass, so that it connects only the
// devices attached at its start.
class Host {
public:
    Host(Path path, void (*fn)(void*, const orvo_event*), void* data) {
        if (path == Path::Cxx) {
            cxx_ = std::make_unique<Zarel::OrvoUsb>();
            cxx_->LineReceived.Add([fn, data](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs&) { fn(data, nullptr); });
            cxx_->Start();
            cxx_->Dispose();
        } else {
            orvo_manager_create(nullptr, &c_);
            orvo_manager_set_callback(c_, ORVO_EVENT_LINE_RECEIVED, fn, data);
            orvo_manager_start(c_);
            orvo_manager_dispose(c_);
        }
    }
    ~Host() {
        if (cxx_) {
            for (auto& d : cxx_->GetConnectedDevices()) d->Close();
            return;
        }
        orvo_device** list = nullptr;
        size_t n = 0;
        orvo_manager_connected_devices(c_, &list, &n);
        for (size_t i = 0; i < n; ++i) orvo_device_close(list[i]);
        orvo_device_list_free(list);
        orvo_manager_destroy(c_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    int Connected() const {
        return cxx_ ? cxx_->ConnectedDevicesCount() : orvo_manager_connected_count(c_);
    }

private:
    std::unique_ptr<Zarel::OrvoUsb> cxx_;
    orvo_manager* c_ = nullptr;
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

bool WaitFor(const std::atomic<std::size_t>& count, std::size_t n, Clock::duration timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (count.load(std::memory_order_acquire) < n)
        if (Clock::now() > deadline) return false; else std::this_thread::sleep_for(50us);
    return true;
}

struct LatencyRun {
    std::vector<double> latencies[2];  // µs, per path
    int missed = 0;                    // lines that did not arrive
};

// Both paths at once (with `control`, C++ in the place of C too), `each` devices each, lines to all devices in turn (the two
// paths alternating): latencies in µs per path. Several devices per path spread each
// path over several reading threads, whose placement on the machine's cores otherwise
// decides a run.
LatencyRun PairedLatency(int lines, int each, Clock::duration gap, bool control, std::mt19937& random) {
    auto& bus = SimulatedBus::Instance();
    // Which path gets the first device (and so the first line of each turn) changes
    // from run to run.
    const bool cFirst = random() & 1;
    const Path order[2] = {cFirst ? Path::C : Path::Cxx, cFirst ? Path::Cxx : Path::C};
    const auto perDevice = static_cast<std::size_t>(lines / each);
    std::vector<std::unique_ptr<Recording>> recordings;  // device k: path order[k % 2]
    std::vector<std::shared_ptr<VirtualDevice>> devices;
    std::vector<std::unique_ptr<Host>> hosts;
    for (int k = 0; k < 2 * each; ++k) recordings.push_back(std::make_unique<Recording>(perDevice));
    for (int h = 0; h < 2; ++h) {
        // A C++ host takes one pointer: one host per device, all of one path started
        // before the other path's devices are plugged.
        for (int k = h; k < 2 * each; k += 2) {
            devices.push_back(bus.Plug());
            hosts.push_back(std::make_unique<Host>(control ? Path::Cxx : order[h], OnCLine, recordings[static_cast<std::size_t>(k)].get()));
        }
    }
    // devices[] is in plugging order (path 0's first); map turn k to its device.
    auto deviceOf = [&](int k) { return devices[static_cast<std::size_t>((k % 2) * each + k / 2)]; };
    auto next = Clock::now();
    for (std::size_t i = 0; i < perDevice; ++i)
        for (int k = 0; k < 2 * each; ++k) {
            next += gap;
            std::this_thread::sleep_until(next);
            auto& device = *deviceOf(k);
            device.WaitForBlockedRead(20ms);
            recordings[static_cast<std::size_t>(k)]->queued[i] = Clock::now();
            device.QueueChunk("C1 12:00:00.00\r");
        }
    LatencyRun run;
    auto& latencies = run.latencies;
    for (int k = 0; k < 2 * each; ++k) {
        auto& r = *recordings[static_cast<std::size_t>(k)];
        WaitFor(r.count, perDevice);
        const std::size_t n = std::min(r.count.load(), perDevice);
        run.missed += static_cast<int>(perDevice - n);
        auto& out = latencies[order[k % 2] == Path::C];
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(std::chrono::duration<double, std::micro>(r.seen[i] - r.queued[i]).count());
    }
    hosts.clear();
    for (auto& d : devices) bus.Unplug(d);
    return run;
}

// Events per second through `path` with `count` devices whose pipes stay full.
double Throughput(Path path, int count, int linesEach) {
    auto& bus = SimulatedBus::Instance();
    std::vector<std::shared_ptr<VirtualDevice>> devices;
    for (int i = 0; i < count; ++i) devices.push_back(bus.Plug());
    std::atomic<std::size_t> seen{0};
    double perSecond = 0;
    {
        Host host(path, OnCCount, &seen);
        const auto start = Clock::now();
        for (int i = 0; i < linesEach; ++i)
            for (auto& d : devices) d->QueueChunk("C1 12:00:00.00\r");
        const auto total = static_cast<std::size_t>(count) * static_cast<std::size_t>(linesEach);
        WaitFor(seen, total, 120s);
        perSecond = static_cast<double>(seen.load()) / std::chrono::duration<double>(Clock::now() - start).count();
    }
    for (auto& d : devices) bus.Unplug(d);
    return perSecond;
}

struct Spread {
    double median, min, max;
};
Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, control = false, tsv = false;
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--control") == 0) control = true;
        else if (std::strcmp(argv[i], "--tsv") == 0) tsv = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    }
    if (runs < 1) runs = quick ? 3 : 5;
    const int each = 4;
    const int lines = quick ? 800 : 8000, devices = 16, linesEach = quick ? 100 : 300;
    const auto gap = std::chrono::microseconds(2000 / each);  // 4 ms between two lines of a device
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
    std::mt19937 random(std::random_device{}());

    std::vector<double> p50[2], p99[2], ratios, rate[2];
    int missed = 0;
    // A run's lines go in rounds, each with managers, devices and reading threads of its
    // own: where the threads land decides much of a round's figures, and the rounds
    // average that out (a run of one round spread the C++-against-C++ control from
    // 0.68x to 2.0x).
    const int rounds = quick ? 4 : 20;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> pooled[2];
        for (int round = 0; round < rounds; ++round) {
            auto run = PairedLatency(lines / rounds, each, gap, control, random);
            for (int k = 0; k < 2; ++k)
                pooled[k].insert(pooled[k].end(), run.latencies[k].begin(), run.latencies[k].end());
            missed += run.missed;
        }
        for (int k = 0; k < 2; ++k) {
            p50[k].push_back(Percentile(pooled[k], 0.50));
            p99[k].push_back(Percentile(pooled[k], 0.99));
        }
        ratios.push_back(p50[1].back() / p50[0].back());
        // Throughput rounds in random order within the run.
        const bool cFirst = random() & 1;
        for (Path p : {cFirst ? Path::C : Path::Cxx, cFirst ? Path::Cxx : Path::C})
            rate[p == Path::C].push_back(Throughput(control ? Path::Cxx : p, devices, linesEach));
    }
    if (tsv) {  // one line per path and run, for bench/capi/run
        for (int r = 0; r < runs; ++r)
            for (int k = 0; k < 2; ++k)
                std::printf("%s\t%.2f\t%.2f\t%.0f\t%d\n", k ? (control ? "control" : "c") : "cxx",
                            p50[k][static_cast<std::size_t>(r)], p99[k][static_cast<std::size_t>(r)],
                            rate[k][static_cast<std::size_t>(r)], r == 0 ? missed : 0);
        return 0;
    }

    std::printf("\n### The C interface: event latency and throughput beside the C++ handler (simulated bus)\n\n");
    std::printf("| Path | p50 µs | p99 µs | events/s, %d devices |\n|---|---:|---:|---:|\n", devices);
    for (int k = 0; k < 2; ++k) {
        const auto a = SpreadOf(p50[k]), b = SpreadOf(p99[k]), c = SpreadOf(rate[k]);
        std::printf("| %s | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.0f (%.0f-%.0f) |\n", Name(k, control),
                    a.median, a.min, a.max, b.median, b.min, b.max, c.median, c.min, c.max);
    }
    const auto ratio = SpreadOf(ratios);
    std::printf("\n%s over C++ p50: %.3fx (%.3f-%.3f) over %d runs; worst run %.3fx, goal <= 1.10x: %s\n", control ? "Control" : "C", ratio.median,
                ratio.min, ratio.max, runs, ratio.max, ratio.max <= 1.10 ? "met" : "MISSED");
    std::printf("\nMedian (min-max) over %d runs. Latency: queue to callback of a 15-byte line; in each run a C++ manager "
                "and a C manager, %d simulated devices each, get %d lines each in %d rounds (new managers and devices each round), all devices in turn with the paths "
                "alternating, 0.5 ms apart (4 ms per device, clear of the read loop's 1 ms pause). Throughput: %d devices on one manager, %d lines queued on each at "
                "once; the read loop's 1 ms pause after each read bounds it at about %d events/s. Lines lost: %d.\n",
                runs, each, lines, rounds, devices, linesEach, devices * 940, missed);
    return 0;
}
