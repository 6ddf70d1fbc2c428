// Figure 3: hot-plug latency, plug to DeviceConnected and unplug to DeviceDisconnected.

#include "common.hpp"

#include <zarel/orvo_usb.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
namespace S = Zarel::UsbioStatusCode;

// The time an event was seen, handed from a library thread to the bench's thread.
class Stamp {
public:
    // The clock is read before the mutex is taken, so time spent waiting for the lock never counts
    // as latency. A second Set before a Clear overwrites the first time.
    void Set() {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        at_ = now;
        changed_.notify_all();
    }
    // Must run before the event is caused. Otherwise Wait finds the previous cycle's time and
    // returns it at once.
    void Clear() {
        std::lock_guard lock(mutex_);
        at_.reset();
    }
    // Returns at once if the stamp is already set, so an event that beats the caller to this point
    // is not lost. An empty result means the timeout passed. The value is not consumed: a second
    // Wait gives the same time until Clear.
    std::optional<Clock::time_point> Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return at_.has_value(); });
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; empty means nothing was seen since the last Clear.
    std::optional<Clock::time_point> at_;
};

// One entry per transition that was seen. A wait that times out adds nothing, so the vectors can
// be shorter than the number of cycles and differ in length.
struct Cycles {
    std::vector<double> plug, unplug;  // microseconds
    std::vector<double> plugAfterPlug;  // a second arrival with no removal in between
    // Turns false when a plug in the alternating loop goes unseen; the samples gathered until then
    // stay in the result.
    bool available = true;
};

void Settle(std::mt19937& random) {
    // A random gap between cycles, so that the cycles do not lock on to any periodic wait.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10000)(random)));
}

// `present` devices are plugged in and connected first and stay so throughout.
Cycles Ours(int cycles, int pacingCycles, int present = 0) {
    Cycles result;
    Bus().Reset();
    auto crowd = PlugDevices(present);
    // Declared before the manager, so destroyed after it: the handlers below hold references to
    // both stamps and run on the library's threads.
    Stamp connected, disconnected;
    Zarel::OrvoUsb manager;
    manager.DeviceConnected.Add([&](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs&) { connected.Set(); });
    manager.DeviceDisconnected.Add([&](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs&) { disconnected.Set(); });
    // The handlers are already in place here, so devices of the crowd may set `connected` too. The
    // Clear at the top of each cycle removes such stamps.
    manager.Start();
    // The first plug should meet a crowd at rest, with its reads blocked, not one still being
    // connected. With no devices present the crowd is empty.
    WaitForBlockedReads(crowd, 10s);
    std::mt19937 random(1);
    for (int i = 0; i < cycles; ++i) {
        connected.Clear();
        disconnected.Clear();
        // Read before Plug, so the time spent inside the call is part of the latency.
        const auto plugged = Clock::now();
        auto device = Bus().Plug();
        // The first plug doubles as a probe for hot-plug support, so it gives up after 3 s; later
        // ones get 10 s.
        auto seen = connected.Wait(i == 0 ? 3s : 10s);
        if (!seen) {
            result.available = false;  // no hot-plug follow-up in this build
            Bus().Reset();
            return result;
        }
        result.plug.push_back(Micros(*seen - plugged));
        // Lets the new device's read block first, so that the removal interrupts a waiting read
        // and not the connection work.
        device->WaitForBlockedRead(1s);
        Settle(random);
        const auto unplugged = Clock::now();
        Bus().Unplug(device);
        // A removal not seen within 10 s leaves no sample and the loop goes on, unlike a missed
        // plug, which ends the run.
        if (auto gone = disconnected.Wait(10s)) result.unplug.push_back(Micros(*gone - unplugged));
        Settle(random);
    }
    // The hot-plug thread waits for an arrival and for a removal, up to 100 ms each, in
    // turn. Arrivals and removals that alternate always find it waiting for theirs; a
    // second arrival in a row finds it in its removal wait. Such arrivals, at a random
    // moment after the first, show what that pacing costs.
    for (int i = 0; i < pacingCycles; ++i) {
        connected.Clear();
        auto first = Bus().Plug();
        // The result is not needed. The wait makes sure the first arrival has been followed up
        // before the random delay starts.
        connected.Wait(10s);
        // 0 to 200 ms spans one removal wait and one arrival wait of 100 ms each. A plug that
        // lands 30 ms into the removal wait, for example, has about 70 ms left to wait.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200000)(random)));
        // Without this second Clear, the next Wait would return the first arrival's time, which
        // lies before `plugged`, and the latency would be negative.
        connected.Clear();
        const auto plugged = Clock::now();
        auto second = Bus().Plug();
        if (auto seen = connected.Wait(10s)) result.plugAfterPlug.push_back(Micros(*seen - plugged));
        Bus().Unplug(first);
        Bus().Unplug(second);
        std::this_thread::sleep_for(50ms);  // both removals followed up
    }
    Bus().Reset();
    return result;
}

// The floor: a thread woken by the bus's own device-change notice that takes a
// device list and opens the new device; and a bare reader that sees the removal.
Cycles Bare(int cycles, int present = 0) {
    Cycles result;
    Bus().Reset();
    auto crowd = PlugDevices(present);
    std::mutex mutex;
    std::condition_variable wake;
    // Both flags are guarded by `mutex`; the bus's callback sets one, the end of this function the
    // other, and the follower reads them.
    bool arrived = false, stop = false;
    Stamp opened, gone;
    // The callback only raises a flag, so the listing and opening happen on the follower thread.
    // Removals are ignored here because the bare reader below sees them through its read status.
    auto token = Bus().Subscribe([&](bool arrival, const Zarel::Guid&, const std::string&) {
        if (!arrival) return;
        std::lock_guard lock(mutex);
        arrived = true;
        wake.notify_all();
    });
    std::thread follower([&] {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return arrived || stop; });
                if (stop) return;
                // Cleared before the list is taken, so an arrival during the pass sets it again
                // and causes another pass. Several arrivals before the follower wakes merge into
                // one pass.
                arrived = false;
            }
            auto list = Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);
            Zarel::CUsbIo probe;
            // Only NoSuchDeviceInstance ends the loop; any other status moves on to the next
            // index. With 127 devices present and one new, indexes 0 to 127 are tried and index
            // 128 ends it.
            for (int index = 0; probe.Open(index, list, Zarel::OrvoDeviceInterfaceGuid, true) != S::NoSuchDeviceInstance;
                 ++index)
                probe.Close();
            // Stamped after the whole pass, so the baseline includes opening every index and not
            // just the new device's.
            opened.Set();
        }
    });
    std::mt19937 random(2);
    for (int i = 0; i < cycles; ++i) {
        opened.Clear();
        gone.Clear();
        const auto plugged = Clock::now();
        auto device = Bus().Plug();
        if (auto seen = opened.Wait(10s)) result.plug.push_back(Micros(*seen - plugged));
        // Taken after the plug, so that the list can contain the new device.
        auto list = Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);
        {
            // Indexes start at 0, so `present` is the one after the devices plugged in earlier: 0
            // with no crowd, 127 with a crowd of 127. The inner scope ends the reader before the
            // next cycle plugs again.
            BareReader reader(present, list, [&](Clock::time_point, Zarel::UsbioStatus status, std::string_view) {
                if (status == S::DeviceRemoved || status == S::DeviceGone) gone.Set();
            });
            device->WaitForBlockedRead(1s);
            Settle(random);
            const auto unplugged = Clock::now();
            Bus().Unplug(device);
            if (auto at = gone.Wait(10s)) result.unplug.push_back(Micros(*at - unplugged));
        }
        Settle(random);
    }
    {
        // Set under the mutex, so the follower cannot check its condition, miss the change and
        // then sleep through the notification.
        std::lock_guard lock(mutex);
        stop = true;
        wake.notify_all();
    }
    follower.join();
    // The callback refers to locals of this function, so it has to be unsubscribed before they go
    // out of scope.
    Bus().Unsubscribe(token);
    Bus().Reset();
    return result;
}

}  // namespace

void RunHotPlug(const Options& options) {
    const int cycles = options.quick ? 20 : 200;
    const int pacingCycles = options.quick ? 5 : 40;
    Table table("Figure 3: hot-plug latency (simulated bus, ms)",
                {"Transition", "Cycles", "p50 ours", "max ours", "p50 baseline", "max baseline", "p50 ratio"});
    auto bare = Bare(cycles);
    auto ours = Ours(cycles, pacingCycles);
    if (!ours.available) {
        table.Row({"plug -> DeviceConnected", "pending", "-", "-", Fixed(Median(bare.plug) / 1e3, 3),
                   Fixed(Max(bare.plug) / 1e3, 3), "-"});
        table.Row({"unplug -> DeviceDisconnected", "pending", "-", "-", Fixed(Median(bare.unplug) / 1e3, 3),
                   Fixed(Max(bare.unplug) / 1e3, 3), "-"});
        table.Note("Pending: this build has no hot-plug follow-up (a device plugged after Start was not "
                   "connected within 3 s).");
    } else {
        // The samples are in microseconds and the table in milliseconds, hence the division: 1500
        // µs prints as 1.500. The cycle count is the number of samples seen, not the number asked
        // for.
        auto row = [&](const char* name, const std::vector<double>& o, const std::vector<double>& b) {
            table.Row({name, std::to_string(o.size()), Fixed(Median(o) / 1e3, 3), Fixed(Max(o) / 1e3, 3),
                       Fixed(Median(b) / 1e3, 3), Fixed(Max(b) / 1e3, 3), Ratio(Median(o), Median(b))});
        };
        row("plug -> DeviceConnected", ours.plug, bare.plug);
        row("unplug -> DeviceDisconnected", ours.unplug, bare.unplug);
        // The bare run has no second plug in a row, so this row is set against its ordinary plug
        // latency.
        row("second plug in a row -> DeviceConnected", ours.plugAfterPlug, bare.plug);
        table.Note("Plugs and unplugs that alternate find the hot-plug thread waiting for just their signal. The "
                   "third row (" + std::to_string(ours.plugAfterPlug.size()) + " cycles, a second device plugged "
                   "0-200 ms after the first) shows the share of the thread's 100 ms waits, taken in turn for an "
                   "arrival and a removal, as the thread is designed: a second arrival in a row finds it in its "
                   "removal wait and waits out the rest of it, so which moment of that wait the plug meets decides "
                   "the figure (anything from nothing to 100 ms; its median moves from run to run).");
        Record("hot-plug: unplug to DeviceDisconnected, none connected", Median(ours.unplug) / 1e3, "ms",
               Goal::Report());
        Record("hot-plug: second plug in a row to DeviceConnected (meets the removal wait)",
               Median(ours.plugAfterPlug) / 1e3, "ms", Goal::Report());
    }
    // Skipped when the first run found no hot-plug follow-up, since the crowd run would only wait
    // for the same missing event.
    if (ours.available) {
        const int crowdCycles = options.quick ? 5 : 40;
        auto bareCrowd = Bare(crowdCycles, 127);
        // Zero pacing cycles: the second-plug loop is skipped and plugAfterPlug stays empty.
        auto oursCrowd = Ours(crowdCycles, 0, 127);
        table.Row({"plug -> DeviceConnected, 127 devices already connected", std::to_string(oursCrowd.plug.size()),
                   Fixed(Median(oursCrowd.plug) / 1e3, 3), Fixed(Max(oursCrowd.plug) / 1e3, 3),
                   Fixed(Median(bareCrowd.plug) / 1e3, 3), Fixed(Max(bareCrowd.plug) / 1e3, 3),
                   Ratio(Median(oursCrowd.plug), Median(bareCrowd.plug))});
        table.Row({"unplug -> DeviceDisconnected, 127 devices already connected",
                   std::to_string(oursCrowd.unplug.size()), Fixed(Median(oursCrowd.unplug) / 1e3, 3),
                   Fixed(Max(oursCrowd.unplug) / 1e3, 3), Fixed(Median(bareCrowd.unplug) / 1e3, 3),
                   Fixed(Max(bareCrowd.unplug) / 1e3, 3), Ratio(Median(oursCrowd.unplug), Median(bareCrowd.unplug))});
        Record("hot-plug: plug to DeviceConnected, none connected", Median(ours.plug) / 1e3, "ms", Goal::Report());
        Record("hot-plug: plug to DeviceConnected, 127 connected", Median(oursCrowd.plug) / 1e3, "ms",
               Goal::Report());
        // A baseline median of zero records a ratio of 0 and avoids the division.
        Record("hot-plug: plug with 127 connected, vs bare", Median(bareCrowd.plug) > 0 ? Median(oursCrowd.plug) / Median(bareCrowd.plug) : 0, "x",
               Goal::Report());
        Record("hot-plug: unplug to DeviceDisconnected, 127 connected", Median(oursCrowd.unplug) / 1e3, "ms",
               Goal::Report());
        table.Note("With 127 devices connected, the pass that follows the arrival tries all 128 indexes: the 127 "
                   "connected devices open, are counted, and fail again at configuration. Its bare baseline opens "
                   "all 128 indexes.");
    }
    table.Note("Baseline, plug: a thread woken by the bus's device-change notice takes a device list and opens "
               "every index. Unplug: a bare thread blocked in ReadSync sees the removal status. A random 0-10 ms "
               "gap separates the steps.");
    table.Print();
}

}  // namespace orvo_bench
