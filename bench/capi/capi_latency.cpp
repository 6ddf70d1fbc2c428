// Event latency from a simulated device to a C callback (orvousb.h),
// beside the C++ LineReceived handler in the same run: interleaved rounds, one fresh
// manager per round, the worst round's figures held to the goal.

#include <zarel/orvo_usb.hpp>
#include <zarel/orvousb.h>
#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Times of one round: queued[i] and seen[i] of line i.
struct Recording {
    std::vector<Clock::time_point> queued, seen;
    std::atomic<std::size_t> count{0};
    void Seen() {
        const auto i = count.load(std::memory_order_relaxed);
        if (i < seen.size()) seen[i] = Clock::now();
        count.store(i + 1, std::memory_order_release);
    }
};

void OnCLine(void* userData, const orvo_event*) { static_cast<Recording*>(userData)->Seen(); }

bool WaitFor(const Recording& r, std::size_t n) {
    const auto deadline = Clock::now() + 30s;
    while (r.count.load(std::memory_order_acquire) < n)
        if (Clock::now() > deadline) return false; else std::this_thread::yield();
    return true;
}

enum class Path { Cxx, C };

// One manager of `path` recording every line of `devices` into `r`; returns a closer.
struct Host {
    Path path;
    std::unique_ptr<Zarel::OrvoUsb> cxx;
    orvo_manager* c = nullptr;
    Host(Path p, Recording& r) : path(p) {
        if (p == Path::Cxx) {
            cxx = std::make_unique<Zarel::OrvoUsb>();
            cxx->LineReceived.Add([&r](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs&) { r.Seen(); });
            cxx->Start();
        } else {
            orvo_manager_create(nullptr, &c);
            orvo_manager_set_callback(c, ORVO_EVENT_LINE_RECEIVED, OnCLine, &r);
            orvo_manager_start(c);
        }
    }
    ~Host() {
        if (cxx) {
            for (auto& d : cxx->GetConnectedDevices()) d->Close();
        } else {
            orvo_device** list = nullptr;
            size_t n = 0;
            orvo_manager_connected_devices(c, &list, &n);
            for (size_t i = 0; i < n; ++i) orvo_device_close(list[i]);
            orvo_device_list_free(list);
            orvo_manager_destroy(c);
        }
    }
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Lines 2 ms apart on one device (never meeting the read loop's 1 ms pause): latencies in µs.
std::vector<double> LatencyRound(Path path, int lines) {
    auto device = Zarel::Sim::SimulatedBus::Instance().Plug();
    Recording r;
    r.queued.resize(static_cast<std::size_t>(lines));
    r.seen.resize(static_cast<std::size_t>(lines));
    std::vector<double> out;
    {
        Host host(path, r);
        for (int i = 0; i < lines; ++i) {
            device->WaitForBlockedRead(20ms);
            r.queued[static_cast<std::size_t>(i)] = Clock::now();
            device->QueueChunk("C1 12:00:00.00\r");
            std::this_thread::sleep_until(r.queued[static_cast<std::size_t>(i)] + 2ms);
        }
        WaitFor(r, static_cast<std::size_t>(lines));
        for (std::size_t i = 0; i < r.count.load(); ++i)
            out.push_back(std::chrono::duration<double, std::micro>(r.seen[i] - r.queued[i]).count());
    }
    Zarel::Sim::SimulatedBus::Instance().Unplug(device);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2 : 5, lines = quick ? 300 : 1000;
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
    struct Figures {
        std::vector<double> p50, p99;
    } figures[2];
    for (int round = 0; round < rounds; ++round)
        for (Path path : {Path::Cxx, Path::C}) {  // interleaved: the machine's load falls on both
            auto& f = figures[path == Path::C];
            const auto lat = LatencyRound(path, lines);
            f.p50.push_back(Percentile(lat, 0.50));
            f.p99.push_back(Percentile(lat, 0.99));
        }
    auto worst = [](const std::vector<double>& v, bool) { return *std::max_element(v.begin(), v.end()); };
    std::printf("| Path | p50 µs (median / worst round) | p99 µs (median / worst) |\n|---|---|---|\n");
    const char* names[2] = {"C++ LineReceived handler", "C callback (orvousb.h)"};
    for (int i = 0; i < 2; ++i)
        std::printf("| %s | %.1f / %.1f | %.1f / %.1f |\n", names[i], Percentile(figures[i].p50, 0.5),
                    worst(figures[i].p50, true), Percentile(figures[i].p99, 0.5), worst(figures[i].p99, true));
    // The goal compares per round (same machine load): C's p50 over C++'s, the worst round counts.
    double ratio = 0;
    for (int r = 0; r < rounds; ++r) ratio = std::max(ratio, figures[1].p50[static_cast<std::size_t>(r)] / figures[0].p50[static_cast<std::size_t>(r)]);
    std::printf("\nC over C++ p50, worst of %d interleaved rounds: %.3fx (goal <= 1.10x: %s)\n", rounds, ratio,
                ratio <= 1.10 ? "met" : "missed");
    return 0;
}
