// Figure 5: what an idle connection costs: threads, resident memory, and the CPU
// time of 16 idle connected devices. Each measurement runs in a child process of its
// own, so that one measurement's heap does not hide the next one's.

#include "common.hpp"
#include "process_stats.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/usb_backend.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;

// What one child reports. The before and after values frame the connecting of the devices; the CPU
// time and the switches cover the idle span that follows.
struct Sample {
    double threadsBefore = 0, threadsAfter = 0, rssBefore = 0, rssAfter = 0;
    double cpuMs = 0, voluntary = 0, involuntary = 0;
    double readerSwitches = 0, hotPlugSwitches = 0;  // of the "Read" threads, of "PnP Notifications"
};

// Starts `self --child cost <who> <devices> <seconds>`; the result is read later.
FILE* Launch(const Options& options, const char* who, int devices, int seconds) {
    // The quotes keep a path with spaces in one piece for the shell. An idle run ends in "--child
    // cost ours 16 10". popen returns while the child is still running, so several can be started
    // side by side.
    std::string command = "'" + options.self + "' --child cost " + who + " " + std::to_string(devices) + " " +
                          std::to_string(seconds);
    return popen(command.c_str(), "r");
}

std::optional<Sample> Collect(FILE* child) {
    if (!child) return std::nullopt;
    char line[512] = {};
    // Blocks until the child prints its one line, which comes at the end of its idle time.
    const bool got = std::fgets(line, sizeof line, child) != nullptr;
    // Also waits for the child to exit, so it must run whether or not a line came.
    pclose(child);
    if (!got) return std::nullopt;
    Sample s;
    std::istringstream in(line);
    // The order must match the printf in RunConnectionCostChild. If one of the nine numbers is
    // missing, the whole sample is dropped.
    if (!(in >> s.threadsBefore >> s.threadsAfter >> s.rssBefore >> s.rssAfter >> s.cpuMs >> s.voluntary >>
          s.involuntary >> s.readerSwitches >> s.hotPlugSwitches))
        return std::nullopt;
    return s;
}

// Runs one child to its end. A failed child is reported on stderr and yields a Sample of zeros.
Sample Run(const Options& options, const char* who, int devices, int seconds) {
    auto s = Collect(Launch(options, who, devices, seconds));
    if (!s) {
        std::fprintf(stderr, "connection cost: the child for %s with %d devices failed\n", who, devices);
        return {};
    }
    return *s;
}

struct PerDevice {
    double threads = 0, rssKiB = 0;
};

// The difference between `count` and 1 connected devices, per further device; median of runs.
PerDevice PerConnection(const Options& options, const char* who, int runs, int count = 127) {
    std::vector<double> threads, rss;
    for (int i = 0; i < runs; ++i) {
        // No idle time is needed here: only the growth in threads and memory counts.
        auto one = Run(options, who, 1, 0);
        auto many = Run(options, who, count, 0);
        // Taking off the growth with one device cancels the fixed cost of the first connection. If
        // one device adds 3 threads and 127 add 129, the result is (129 - 3) / 126 = 1 per
        // connection. count must be above 1.
        threads.push_back(((many.threadsAfter - many.threadsBefore) - (one.threadsAfter - one.threadsBefore)) /
                          (count - 1));
        rss.push_back(((many.rssAfter - many.rssBefore) - (one.rssAfter - one.rssBefore)) / (count - 1));
    }
    return {Median(threads), Median(rss)};
}

}  // namespace

// The body of a child process: plugs its own devices, connects them, idles and prints one line for
// Collect. After a measurement it leaves through _Exit and does not return; only missing arguments
// return, with 2.
int RunConnectionCostChild(int argc, char** argv) {
    // argv: <who> <devices> <seconds>
    if (argc < 3) return 2;
    // Any other word selects the bare connections.
    const bool ours = std::strcmp(argv[0], "ours") == 0;
    const int count = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    auto devices = PlugDevices(count);
    Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);  // the backend is up before the first reading
    // Read after the devices are plugged in, so that the simulated devices' own memory and threads
    // stay out of the growth.
    const int threadsBefore = ThreadCount();
    const auto rssBefore = ResidentKiB();
    // Both holders start empty, so the manager is built only after the first readings and its cost
    // falls inside the growth.
    std::optional<Zarel::OrvoUsb> manager;
    std::vector<std::unique_ptr<BareConnection>> bare;
    if (ours) {
        manager.emplace();
        manager->Start();
    } else {
        bare = BarePass();
    }
    WaitForBlockedReads(devices, 10s);
    std::this_thread::sleep_for(200ms);  // every thread has reached its first wait
    const int threadsAfter = ThreadCount();
    const auto rssAfter = ResidentKiB();
    // The bare readers are unnamed threads of this program: they carry its name.
    const std::string readerName = ours ? "Read" : "orvo_path_bench";
    // Linux keeps only 15 characters of a thread name, so the full "PnP Notifications" with its 17
    // cannot appear there. "orvo_path_bench" has exactly 15 and fits whole.
    const long readersBefore = ThreadSwitches(readerName), hotPlugBefore = ThreadSwitches("PnP Notif");
    const auto cpuBefore = ProcessCpu();
    // With 0 seconds the CPU and switch values cover next to nothing; PerConnection, which asks
    // for that, does not use them.
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto cpuAfter = ProcessCpu();
    const long readersAfter = ThreadSwitches(readerName), hotPlugAfter = ThreadSwitches("PnP Notif");
    std::printf("%d %d %lld %lld %.3f %ld %ld %ld %ld\n", threadsBefore, threadsAfter,
                static_cast<long long>(rssBefore), static_cast<long long>(rssAfter),
                (cpuAfter.userMs + cpuAfter.systemMs) - (cpuBefore.userMs + cpuBefore.systemMs),
                cpuAfter.voluntarySwitches - cpuBefore.voluntarySwitches,
                cpuAfter.involuntarySwitches - cpuBefore.involuntarySwitches, readersAfter - readersBefore,
                hotPlugAfter - hotPlugBefore);
    // _Exit does not flush stdio, and output to a pipe is buffered, so without this the parent
    // would get no line.
    std::fflush(stdout);
    std::_Exit(0);  // reading threads stay blocked on their devices; nothing to tear down
}

// Works in two stages: first the idle children, started together and then collected, then the
// memory children one after another. The medians of both fill one table and the records.
void RunConnectionCost(const Options& options) {
    const int runs = options.quick ? 1 : 3;
    const int idleSeconds = options.quick ? 2 : 10;
    // The idle runs first, all at once: idle processes do not disturb each other.
    std::vector<FILE*> oursIdle, bareIdle;
    std::map<int, std::vector<FILE*>> oursIdleScale;  // 64 and 127 devices
    for (int i = 0; i < runs; ++i) {
        // Launch does not wait, so a full run has 3 * 4 = 12 children idling at the same time, and
        // a quick one has 4.
        oursIdle.push_back(Launch(options, "ours", 16, idleSeconds));
        bareIdle.push_back(Launch(options, "bare", 16, idleSeconds));
        for (int n : {64, 127}) oursIdleScale[n].push_back(Launch(options, "ours", n, idleSeconds));
    }
    std::vector<double> oursCpu, bareCpu, oursWakeups, bareWakeups, oursThreads16, oursReaders, bareReaders,
        oursHotPlug;
    // Collects in the order of launch; a child that finished early just has its line waiting in
    // the pipe. A failed child adds no value here, unlike in Run.
    for (auto* child : oursIdle)
        if (auto s = Collect(child)) {
            oursCpu.push_back(s->cpuMs);
            // Voluntary and involuntary switches together, for all threads of the child.
            oursWakeups.push_back(s->voluntary + s->involuntary);
            oursThreads16.push_back(s->threadsAfter - s->threadsBefore);
            oursReaders.push_back(s->readerSwitches);
            oursHotPlug.push_back(s->hotPlugSwitches);
        }
    for (auto* child : bareIdle)
        if (auto s = Collect(child)) {
            bareCpu.push_back(s->cpuMs);
            bareWakeups.push_back(s->voluntary + s->involuntary);
            bareReaders.push_back(s->readerSwitches);
        }
    std::map<int, std::vector<double>> scaleCpu;
    for (auto& [n, children] : oursIdleScale)
        for (auto* child : children)
            if (auto s = Collect(child)) scaleCpu[n].push_back(s->cpuMs);
    // Begins only after all idle children have ended, so these runs do not disturb the CPU
    // figures. Each call starts two children per run, one with a single device and one with count
    // devices.
    const auto ours = PerConnection(options, "ours", runs);
    const auto bare = PerConnection(options, "bare", runs);
    const auto ours64 = PerConnection(options, "ours", runs, 64);

    const double cpu = Median(oursCpu), bareCpuMs = Median(bareCpu);
    // CPU time over wall time, both in ms: 50 ms in 10 s is 50 / 10000 * 100 = 0.5 % of one core.
    const double share = cpu / (idleSeconds * 1e3) * 100;
    Table table("Figure 5: cost of a connection (simulated bus)", {"Measure", "Ours", "Bare", "Ratio", "Goal"});
    table.Row({"threads per idle connection", Fixed(ours.threads, 2), Fixed(bare.threads, 2),
               Ratio(ours.threads, bare.threads), "-"});
    table.Row({"resident memory per idle connection (KiB)", Fixed(ours.rssKiB), Fixed(bare.rssKiB),
               Ratio(ours.rssKiB, bare.rssKiB), ours.rssKiB < 256 ? "< 256 KiB: met" : "< 256 KiB: MISSED"});
    // The 16 in the bare column is not measured; it follows from one reader thread per device.
    table.Row({"library threads with 16 idle devices", Fixed(Median(oursThreads16), 0), "16", "-", "-"});
    table.Row({"CPU time in " + std::to_string(idleSeconds) + " s, 16 idle devices (ms)", Fixed(cpu, 2),
               Fixed(bareCpuMs, 2), Ratio(cpu, bareCpuMs),
               std::string(share < 1 ? "< 1 % of a core: met (" : "< 1 % of a core: MISSED (") + Fixed(share, 3) +
                   " %)"});
    table.Row({"context switches in " + std::to_string(idleSeconds) + " s, 16 idle devices: whole process",
               Fixed(Median(oursWakeups), 0), Fixed(Median(bareWakeups), 0), "-", "-"});
    // Fewer than 16 switches for 16 threads means less than one wake-up per thread in the whole
    // idle span. A reader that polled even once each would reach the limit.
    table.Row({"... of the 16 reading threads (bare: and the sleeping main thread)", Fixed(Median(oursReaders), 0),
               Fixed(Median(bareReaders), 0), "-",
               Median(oursReaders) < 16 ? "block, never poll: met" : "block, never poll: MISSED"});
    table.Row({"... of the hot-plug thread \"PnP Notifications\"", Fixed(Median(oursHotPlug), 0), "-", "-", "-"});
    table.Row({"resident memory per idle connection, 64 devices (KiB)", Fixed(ours64.rssKiB), "-", "-",
               ours64.rssKiB < 256 ? "< 256 KiB: met" : "< 256 KiB: MISSED"});
    // The same share of a core as for 16 devices, from the children in oursIdleScale. The goal
    // stays at 1 % for the whole process and does not grow with the number of devices.
    for (int n : {64, 127}) {
        const double ms = Median(scaleCpu[n]), pct = ms / (idleSeconds * 1e3) * 100;
        table.Row({"CPU time in " + std::to_string(idleSeconds) + " s, " + std::to_string(n) + " idle devices (ms)",
                   Fixed(ms, 2), "-", "-",
                   std::string(pct < 1 ? "< 1 % of a core: met (" : "< 1 % of a core: MISSED (") + Fixed(pct, 3) +
                       " %)"});
        Record("idle: CPU share of a core, " + std::to_string(n) + " idle devices", pct, "%", Goal::Below(1));
    }
    Record("idle: CPU share of a core, 16 idle devices", share, "%", Goal::Below(1));
    Record("idle: resident memory per connection, 64 devices", ours64.rssKiB, "KiB", Goal::Below(256));
    // ours comes from PerConnection's default count of 127, ours64 above from the call with 64.
    Record("idle: resident memory per connection, 127 devices", ours.rssKiB, "KiB", Goal::Below(256));
    table.Note("Median of " + std::to_string(runs) + " child processes each. Per connection: (growth with 127 "
               "(or 64) devices - growth with 1) / 126 (or 63), from /proc/self/task and /proc/self/statm. CPU: getrusage of the "
               "whole process while its main thread sleeps. Bare: the same connections made with the layer's "
               "calls, one thread blocked in ReadSync per device.");
    table.Print();
}

}  // namespace orvo_bench
