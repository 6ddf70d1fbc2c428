/*
 * Measures how long a line takes from being queued on a device to being seen by its handler, and
 * tabulates the figures against bare readers. Feed sends numbered lines on a schedule and stamps
 * each send time, while the reading side stamps arrivals into the same Slot through Record; the
 * slot's atomic count is what hands those arrivals back to the feeder. Slots must therefore be
 * Reset to the number of bursts, and the readers started, before Feed runs. Each RoundResult then
 * goes to LatencyFigure::Add, and Print reduces the collected rounds to medians, ratios and
 * verdicts.
 */
#include "latency.hpp"

#include <algorithm>
#include <any>
#include <cstdio>
#include <random>
#include <set>
#include <tuple>
#include <thread>

namespace orvo_bench {

using namespace std::chrono_literals;

// Call this only while nothing records into the slot, since both vectors may reallocate. Their
// size also sets the limit for Record, which drops the time of a surplus line but still counts it.
void Slot::Reset(std::size_t lines) {
    sent.assign(lines, {});
    received.assign(lines, {});
    count = 0;
}

std::string NumberedLine(int n) {
    char text[32];
    // The modulo keeps both numbers within six digits, so the length stays fixed: n = 2 gives
    // "L000002 015838" and the carriage return, 15 characters.
    std::snprintf(text, sizeof text, "L%06d %06d\r", n % 1000000, (n * 7919) % 1000000);
    return text;  // short enough to be copied without allocating
}

bool WaitForCounts(std::vector<Slot>& slots, std::size_t each, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        bool all = true;
        // The acquire load pairs with the release store in Record: once a count is seen, the
        // arrival times below it can be read without a lock.
        for (auto& s : slots) all = all && s.count.load(std::memory_order_acquire) >= each;
        if (all) return true;
        // Checked after the counts, so even a zero timeout gets one look at them.
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// Target d and slot d must belong to the same device, and slots needs at least as many entries as
// targets.
RoundResult Feed(const std::vector<FeedTarget>& targets, std::vector<Slot>& slots, int bursts,
                 Clock::duration spacing, bool randomGaps) {
    RoundResult result;
    std::vector<std::string> lines;
    std::vector<Clock::duration> offsets;
    // Seeding with the burst count gives rounds of equal length the same random gaps, so different
    // paths face the same schedule.
    std::mt19937 random(static_cast<unsigned>(bursts));
    std::uniform_real_distribution<double> gap(0.25, 1.75);
    Clock::duration offset{};
    // Texts and due times are prepared here to keep formatting out of the timed loop.
    for (int b = 0; b < bursts; ++b) {
        lines.push_back(NumberedLine(b));
        offsets.push_back(offset);
        offset += randomGaps ? std::chrono::duration_cast<Clock::duration>(spacing * gap(random)) : spacing;
    }
    const auto start = Clock::now() + 1ms;
    for (int b = 0; b < bursts; ++b) {
        // Due times are absolute, so a late burst does not push back the following ones. With 2 ms
        // spacing, burst 3 is due 6 ms after start, and an overdue burst goes out at once.
        std::this_thread::sleep_until(start + offsets[static_cast<std::size_t>(b)]);
        const auto at = static_cast<std::size_t>(b);
        for (std::size_t d = 0; d < targets.size(); ++d) {
            if (!targets[d].readerWaiting()) {
                ++result.metPause;
                targets[d].waitForReader();
            }
            // Stamped after any wait for the reader and just before the send, so the latency
            // covers the delivery alone.
            slots[d].sent[at] = Clock::now();
            targets[d].send(lines[at]);
        }
    }
    // A timeout is not an error here: whatever has not arrived by then is counted as lost below.
    WaitForCounts(slots, static_cast<std::size_t>(bursts), 10s);
    for (auto& s : slots) {
        // The count can exceed the slot's size, hence the clamp. Arrivals are paired with sends by
        // position, not by the number in the text: with 300 sent and 298 recorded, 2 are lost and
        // the first 298 pairs give latencies.
        const auto got = std::min(s.count.load(std::memory_order_acquire), s.sent.size());
        result.lost += s.sent.size() - got;
        for (std::size_t i = 0; i < got; ++i) result.latencies.push_back(Micros(s.received[i] - s.sent[i]));
    }
    return result;
}

void LatencyFigure::Add(int devices, LatencyPath path, const RoundResult& round) {
    auto& c = collected_[{devices, path}];
    // Percentiles are kept per round so that Print can take their median, which one disturbed
    // round moves little; the pooled latencies serve the line total and the maximum.
    const auto s = Summarize(round.latencies);
    c.p50s.push_back(s.p50);
    c.p99s.push_back(s.p99);
    c.all.insert(c.all.end(), round.latencies.begin(), round.latencies.end());
    c.metPause += round.metPause;
    c.lost += round.lost;
}

namespace {

std::string GoalText(const LatencyGoals& g) {
    std::string text;
    auto add = [&](const Goal& goal, const std::string& what) {
        if (goal.kind == Goal::None) return;
        text += (text.empty() ? "" : ", ") + what + " <= " + Fixed(goal.limit, 1) + "x";
    };
    add(g.p50, "p50");
    add(g.p99, "p99");
    add(g.p99Paused, "p99 vs the second baseline");
    return text.empty() ? "-" : text;
}

}  // namespace

void LatencyFigure::Print(const std::string& title, const std::string& name, const LatencyGoalsFor& goals,
                          const std::vector<std::string>& notes) const {
    Table table(title, {"Devices", "Target", "Lines", "p50 ours", "p50 bare", "p50 ratio", "p99 ours", "p99 bare",
                        "p99 ratio", "max ours", "max bare", "met pause ours / bare", "Goal",
                        "p50 / p99 vs the second baseline", "This run"});
    std::set<int> counts;
    for (const auto& [key, value] : collected_) counts.insert(key.first);
    std::size_t lost = 0;
    for (int n : counts) {
        const auto bareIt = collected_.find({n, LatencyPath::Bare});
        // Without a bare baseline there is nothing to divide by, so this device count gets no
        // rows.
        if (bareIt == collected_.end()) continue;
        const auto& bare = bareIt->second;
        lost += bare.lost;
        const double bareP50 = Median(bare.p50s), bareP99 = Median(bare.p99s);
        // A second baseline, when the figure has one.
        const Collected* paused = nullptr;
        std::string pausedName, pausedShort;
        // The loop does not stop at a match: if both second baselines were collected, the async
        // one replaces the paused one.
        for (const auto& [second, label, tag] :
             {std::tuple{LatencyPath::BarePaused, "bare reader with the 1 ms pause", "bare with the same pause"},
              std::tuple{LatencyPath::BareAsync, "bare libusb, one event thread, async transfers", "bare async"}})
            if (const auto it = collected_.find({n, second}); it != collected_.end()) {
                paused = &it->second;
                pausedName = label;
                pausedShort = tag;
            }
        const double pausedP99 = paused ? Median(paused->p99s) : 0;
        const double pausedP50 = paused ? Median(paused->p50s) : 0;
        if (paused) {
            lost += paused->lost;
            table.Row({std::to_string(n), pausedName, std::to_string(paused->all.size()), Fixed(pausedP50),
                       Fixed(bareP50), Ratio(pausedP50, bareP50), Fixed(pausedP99), Fixed(bareP99),
                       Ratio(pausedP99, bareP99), Fixed(Max(paused->all)), Fixed(Max(bare.all)),
                       std::to_string(paused->metPause) + " / " + std::to_string(bare.metPause), "-", "-", "-"});
        }
        for (auto path : {LatencyPath::Direct, LatencyPath::Queue}) {
            const auto it = collected_.find({n, path});
            if (it == collected_.end()) continue;
            const auto& c = it->second;
            lost += c.lost;
            const double p50 = Median(c.p50s), p99 = Median(c.p99s);
            const auto g = goals ? goals(n, path) : LatencyGoals{};
            // A zero baseline yields 0 instead of a division by zero. A p50 of 30 against a bare
            // 20 gives 1.5.
            const double r50 = bareP50 > 0 ? p50 / bareP50 : 0, r99 = bareP99 > 0 ? p99 / bareP99 : 0;
            const double r99Paused = pausedP99 > 0 ? p99 / pausedP99 : 0;
            const std::string target = path == LatencyPath::Direct ? "no target" : "SynchronizationQueue";
            std::string verdict = "-";
            const bool judged = g.p50.kind != Goal::None || g.p99.kind != Goal::None || g.p99Paused.kind != Goal::None;
            // One goal is enough for a verdict, and the goal against the second baseline counts
            // only when that baseline was collected.
            if (judged)
                verdict = g.p50.MetBy(r50) && g.p99.MetBy(r99) && (!paused || g.p99Paused.MetBy(r99Paused)) ? "met"
                                                                                                           : "MISSED";
            // The queue row is compared with the second baseline only when that is the async
            // reader; beside the paused one it shows "-" and records no such ratios.
            const bool withPaused = paused && (path == LatencyPath::Direct || pausedShort == "bare async");
            table.Row({std::to_string(n), target, std::to_string(c.all.size()), Fixed(p50), Fixed(bareP50),
                       Ratio(p50, bareP50), Fixed(p99), Fixed(bareP99), Ratio(p99, bareP99), Fixed(Max(c.all)),
                       Fixed(Max(bare.all)), std::to_string(c.metPause) + " / " + std::to_string(bare.metPause),
                       GoalText(g),
                       withPaused ? Ratio(p50, pausedP50) + " / " + Ratio(p99, pausedP99) : "-", verdict});
            // Forms the key of the recorded ratios, for example "libusb latency, 16 devices, no
            // target, p50 vs bare".
            const std::string row = name + ", " + std::to_string(n) + (n == 1 ? " device, " : " devices, ") + target;
            Record(row + ", p50 vs bare", r50, "x", g.p50);
            Record(row + ", p99 vs bare", r99, "x", g.p99);
            if (withPaused) {
                Record(row + ", p50 vs " + pausedShort, pausedP50 > 0 ? p50 / pausedP50 : 0, "x", Goal::Report());
                Record(row + ", p99 vs " + pausedShort, r99Paused, "x", g.p99Paused);
            }
        }
    }
    for (const auto& n : notes) table.Note(n);
    table.Note("Met pause: lines whose reader was not yet waiting when their turn came (still in its 1 ms pause, or "
               "busy); the feeder waited for the reader before queuing them, so their figures exclude that wait." +
               (lost ? " Lines lost: " + std::to_string(lost) + "." : std::string()));
    table.Print();
}

// The tags are raw pointers into slots, so the vector must not be resized or destroyed while lines
// can still arrive.
std::vector<std::shared_ptr<Zarel::OrvoUsbDevice>> StartRecording(Zarel::OrvoUsb& manager,
                                                                   const std::vector<std::string>& paths,
                                                                   std::vector<Slot>& slots) {
    manager.LineReceived.Add([](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& args) {
        // Taken before the tag lookup, so that the lookup is not part of the latency.
        const auto now = Clock::now();
        // The pointer form of any_cast yields null for an empty or different tag, so lines from a
        // device not yet tagged, or not in paths, are ignored.
        if (auto* slot = std::any_cast<Slot*>(&args.Device->Tag)) (*slot)->Record(now);
    });
    manager.Start();
    auto connected = manager.GetConnectedDevices();
    // Matched by path because the order of the connected devices need not be that of paths.
    for (const auto& device : connected)
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (device->Info().Path == paths[i]) device->Tag = &slots[i];
    return connected;
}

// Each function holds its own shared_ptr, keeping the device alive as long as the target. The wait
// for a reader ends after 20 ms at most, after which Feed sends anyway.
std::vector<FeedTarget> SimulatedTargets(const std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>& devices) {
    std::vector<FeedTarget> targets;
    for (const auto& d : devices)
        targets.push_back({[d] { return d->BlockedReads() > 0; },
                           [d] { d->WaitForBlockedRead(std::chrono::milliseconds(20)); },
                           [d](const std::string& line) { d->QueueChunk(line); }});
    return targets;
}

}  // namespace orvo_bench
