// The C++ handler inside the Python bench's own process: a small library that
// bench/capi/python_latency.py loads with ctypes beside the orvousb package, over the
// same shared liborvousb and the same simulated bus. It plugs devices for a C++ manager
// of its own and for the Python manager, feeds lines to both from one C++ thread (no
// Python in the feeding), and times the C++ handler, so that the Python figures stand
// beside the C++ ones of the same process and moments.

#include <zarel/orvo_usb.hpp>
#include <zarel/simulated_bus.hpp>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One device's lines: when each was queued, and (C++ side) when the handler saw it.
struct Slot {
    std::vector<std::int64_t> sent, received;
    std::atomic<std::size_t> count{0};
};

struct Anchor {
    std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> cxx, host;
    std::vector<std::unique_ptr<Slot>> cxxSlots, hostSlots;
    std::unique_ptr<Zarel::OrvoUsb> manager;
    std::string path;  // of the last host_path() call
};

std::string Line(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "L%06d %06d\r", n % 1000000, (n * 7919) % 1000000);
    return text;
}

bool WaitForReads(const std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>& devices) {
    for (const auto& d : devices)
        if (!d->WaitForBlockedRead(10s)) return false;
    return true;
}

void Reset(std::vector<std::unique_ptr<Slot>>& slots, std::size_t lines) {
    for (auto& s : slots) {
        s->sent.assign(lines, 0);
        s->received.assign(lines, 0);
        s->count = 0;
    }
}

bool WaitForCxx(Anchor& a, std::size_t each, std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        for (auto& s : a.cxxSlots) all = all && s->count.load(std::memory_order_acquire) >= each;
        if (all) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace

extern "C" {

// Plugs `cxx` devices and connects them to a C++ manager whose LineReceived handler
// takes the time, then plugs `host` devices for the host's manager. Select the
// simulated backend first. Null on failure.
__attribute__((visibility("default"))) void* anchor_create(int cxx, int host) {
    try {
        auto a = std::make_unique<Anchor>();
        auto& bus = Zarel::Sim::SimulatedBus::Instance();
        for (int i = 0; i < cxx; ++i) {
            a->cxx.push_back(bus.Plug());
            a->cxxSlots.push_back(std::make_unique<Slot>());
        }
        a->manager = std::make_unique<Zarel::OrvoUsb>();
        a->manager->LineReceived.Add([](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
            const auto now = Now();
            if (auto* slot = std::any_cast<Slot*>(&e.Device->Tag)) {
                Slot& s = **slot;
                const auto i = s.count.load(std::memory_order_relaxed);
                if (i < s.received.size()) s.received[i] = now;
                s.count.store(i + 1, std::memory_order_release);
            }
        });
        a->manager->Start();
        // Not following hot-plug: the host's devices, plugged next, are for the host's manager.
        a->manager->Dispose();
        for (const auto& device : a->manager->GetConnectedDevices())
            for (std::size_t i = 0; i < a->cxx.size(); ++i)
                if (device->Info().Path == a->cxx[i]->Path()) device->Tag = a->cxxSlots[i].get();
        if (!WaitForReads(a->cxx)) return nullptr;
        for (int i = 0; i < host; ++i) {
            a->host.push_back(bus.Plug());
            a->hostSlots.push_back(std::make_unique<Slot>());
        }
        return a.release();
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) void anchor_destroy(void* anchor) {
    std::unique_ptr<Anchor> a(static_cast<Anchor*>(anchor));
    if (!a) return;
    for (const auto& d : a->manager->GetConnectedDevices()) d->Close();
    a->manager.reset();
    auto& bus = Zarel::Sim::SimulatedBus::Instance();
    for (auto& d : a->cxx) bus.Unplug(d);
    for (auto& d : a->host) bus.Unplug(d);
}

// The path of host device `i`, valid until the next call.
__attribute__((visibility("default"))) const char* anchor_host_path(void* anchor, int i) {
    auto& a = *static_cast<Anchor*>(anchor);
    a.path = a.host.at(static_cast<std::size_t>(i))->Path();
    return a.path.c_str();
}

// Waits until every host device has a read pending (the host's manager connected them).
__attribute__((visibility("default"))) int anchor_wait_for_host(void* anchor) {
    return WaitForReads(static_cast<Anchor*>(anchor)->host) ? 1 : 0;
}

// Latency: `lines` lines per device, one device after the other, C++ and host devices
// alternating, `gap_us` apart, from this thread (exact sleeps); returns once the C++
// handler has seen all its lines (or 30 s passed). Then anchor_sent() and
// anchor_cxx_latencies() have the times.
__attribute__((visibility("default"))) void anchor_feed(void* anchor, int lines, int gap_us) {
    auto& a = *static_cast<Anchor*>(anchor);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const auto n = static_cast<std::size_t>(lines);
    Reset(a.cxxSlots, n);
    Reset(a.hostSlots, n);
    const auto gap = std::chrono::microseconds(gap_us);
    auto next = Clock::now() + 1ms;
    for (std::size_t line = 0; line < n; ++line) {
        const std::string text = Line(static_cast<int>(line));
        for (std::size_t d = 0; d < std::max(a.cxx.size(), a.host.size()); ++d)
            for (int side = 0; side < 2; ++side) {
                auto& devices = side == 0 ? a.cxx : a.host;
                auto& slots = side == 0 ? a.cxxSlots : a.hostSlots;
                if (d >= devices.size()) continue;
                std::this_thread::sleep_until(next);
                next += gap;
                slots[d]->sent[line] = Now();
                devices[d]->QueueChunk(text);
            }
    }
    WaitForCxx(a, n, 30s);
}

// When line `line` of host device `device` was queued (ns of the steady clock).
__attribute__((visibility("default"))) std::int64_t anchor_sent(void* anchor, int device, int line) {
    auto& a = *static_cast<Anchor*>(anchor);
    return a.hostSlots.at(static_cast<std::size_t>(device))->sent.at(static_cast<std::size_t>(line));
}

// The C++ handler's latencies (µs) of the last feed into `out` (room for `capacity`);
// returns how many.
__attribute__((visibility("default"))) int anchor_cxx_latencies(void* anchor, double* out, int capacity) {
    auto& a = *static_cast<Anchor*>(anchor);
    int k = 0;
    for (auto& s : a.cxxSlots) {
        const auto got = std::min(s->count.load(std::memory_order_acquire), s->sent.size());
        for (std::size_t i = 0; i < got && k < capacity; ++i)
            out[k++] = static_cast<double>(s->received[i] - s->sent[i]) / 1000.0;
    }
    return k;
}

// Throughput: queues `lines` lines on every device of both sides at once, device by
// device in turn, so that both sides meet the same moments of the machine; returns when
// queuing began (ns), for anchor_cxx_rate() and the host's own rate.
__attribute__((visibility("default"))) double anchor_flood(void* anchor, int lines) {
    auto& a = *static_cast<Anchor*>(anchor);
    const auto n = static_cast<std::size_t>(lines);
    Reset(a.cxxSlots, n);
    const auto start = Now();
    const std::size_t most = std::max(a.cxx.size(), a.host.size());
    for (std::size_t line = 0; line < n; ++line) {
        const std::string text = Line(static_cast<int>(line));
        for (std::size_t d = 0; d < most; ++d) {
            if (d < a.cxx.size()) a.cxx[d]->QueueChunk(text);
            if (d < a.host.size()) a.host[d]->QueueChunk(text);
        }
    }
    return static_cast<double>(start);
}

// The C++ handler's events per second since `start` (ns), once it has seen `lines`
// lines per device (or 120 s passed).
__attribute__((visibility("default"))) double anchor_cxx_rate(void* anchor, double start, int lines) {
    auto& a = *static_cast<Anchor*>(anchor);
    WaitForCxx(a, static_cast<std::size_t>(lines), 120s);
    std::int64_t last = 0;
    std::size_t events = 0;
    for (auto& s : a.cxxSlots) {
        const auto got = std::min(s->count.load(std::memory_order_acquire), s->received.size());
        events += got;
        if (got) last = std::max(last, s->received[got - 1]);
    }
    const auto begin = static_cast<std::int64_t>(start);
    return last > begin ? static_cast<double>(events) * 1e9 / static_cast<double>(last - begin) : 0;
}

}  // extern "C"
