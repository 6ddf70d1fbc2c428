#pragma once

// The event-latency measurement shared by the simulated-bus and the libusb benches:
// a feeder that queues one line per device at fixed spacing, slots that pair each
// line's queuing time with the time its handler saw it, and the figure's table.

#include "report.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/simulated_bus.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace orvo_bench {

// The lines of one device: when each was queued and when its handler saw it.
struct Slot {
    std::vector<Clock::time_point> sent, received;
    std::atomic<std::size_t> count{0};

    void Reset(std::size_t lines);
    // Called by one thread at a time: the reading thread, or the pump.
    void Record(Clock::time_point at) {
        const auto i = count.load(std::memory_order_relaxed);
        if (i < received.size()) received[i] = at;
        count.store(i + 1, std::memory_order_release);
    }
};

// How the feeder reaches one device.
struct FeedTarget {
    std::function<bool()> readerWaiting;  // a read is pending on the device
    std::function<void()> waitForReader;  // waits (bounded) until one is
    std::function<void(const std::string&)> send;
};

// The feeder's view of simulated devices.
std::vector<FeedTarget> SimulatedTargets(const std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>& devices);

struct RoundResult {
    std::vector<double> latencies;  // microseconds
    int metPause = 0;               // lines whose reader was not waiting when their turn came
    std::size_t lost = 0;
};

// A 15-byte line ending in a carriage return, numbered `n`: one read each.
std::string NumberedLine(int n);

bool WaitForCounts(std::vector<Slot>& slots, std::size_t each, std::chrono::milliseconds timeout);

// One line on every device every `spacing`, `bursts` times (the devices of a burst
// back to back); then the latencies of every line that arrived. With `randomGaps`, the
// gap before each burst is drawn uniformly from 0.25 to 1.75 times `spacing` (the same
// mean rate), so that lines also come while a reader is still in its pause.
RoundResult Feed(const std::vector<FeedTarget>& targets, std::vector<Slot>& slots, int bursts,
                 Clock::duration spacing, bool randomGaps = false);

// Subscribes a handler that records each line's arrival in its device's slot, starts
// the manager and tags each connected device whose path is paths[i] with slots[i].
// Returns the connected devices.
std::vector<std::shared_ptr<Zarel::OrvoUsbDevice>> StartRecording(Zarel::OrvoUsb& manager,
                                                                   const std::vector<std::string>& paths,
                                                                   std::vector<Slot>& slots);

// Bare: a thread per device that reads and takes the time; BarePaused: the same with
// the library's 1 ms pause after every read (exact sleep timing, as the reading thread);
// BareAsync (libusb): one event thread for all devices with a transfer in flight each.
enum class LatencyPath { Bare, Direct, Queue, BarePaused, BareAsync };

// The goals of one row: its p50 and p99 ratios to the baseline.
struct LatencyGoals {
    Goal p50, p99;
    Goal p99Paused;  // no target's p99 against the second baseline (the paused or the async bare reader)
};
using LatencyGoalsFor = std::function<LatencyGoals(int devices, LatencyPath path)>;

// Collects the rounds of every (device count, path) and prints the figure.
class LatencyFigure {
public:
    void Add(int devices, LatencyPath path, const RoundResult& round);
    // Rows for each device count, ours against bare; every ratio is also recorded
    // under `name` (Record) for the summary over runs.
    void Print(const std::string& title, const std::string& name, const LatencyGoalsFor& goals,
               const std::vector<std::string>& notes) const;

private:
    struct Collected {
        std::vector<double> p50s, p99s, all;
        int metPause = 0;
        std::size_t lost = 0;
    };
    std::map<std::pair<int, LatencyPath>, Collected> collected_;
};

}  // namespace orvo_bench
