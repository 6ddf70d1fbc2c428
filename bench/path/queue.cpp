// The SynchronizationQueue alone: calls from several threads at once, as reading
// threads make them, against the plainest sound hand-off between two threads (one
// mutex, one condition variable for the pump and one per call). Latency from a call to
// its work running on the pump, and the CPU time the whole process spends per call.

#include "common.hpp"
#include "process_stats.hpp"

#include <zarel/synchronize_invoke.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <type_traits>

#include <sys/prctl.h>
#include <time.h>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;

// The baseline: what a host writes who hands work to another thread and waits for it.
class BareHandOff {
public:
    // Blocks until the pump has run the work. That is what allows the queue to hold a bare pointer
    // to a Call on this stack and the Call to point at the caller's function without copying it.
    // It must not be called from the pump thread, which would wait for itself.
    void Invoke(const std::function<void()>& work) {
        Call call;
        call.work = &work;
        std::unique_lock lock(mutex_);
        queue_.push_back(&call);
        wake_.notify_one();
        // The wait gives up the mutex, which was held since before the push, so the pump cannot
        // finish the call before this thread is ready to be notified. The predicate covers
        // spurious wake-ups.
        call.finished.wait(lock, [&] { return call.done; });
    }
    // Meant for one pump thread. Each turn takes everything queued, runs it unlocked, then marks
    // the whole batch done.
    void RunUntilStopped() {
        std::unique_lock lock(mutex_);
        std::vector<Call*> batch;
        for (;;) {
            wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            // Stop wins over queued work: calls still in the queue are not run and their callers
            // are not woken. Stop must therefore come after the last Invoke has returned.
            if (stopped_) return;
            // Swapping takes all calls in constant time and leaves the empty batch vector, with
            // its capacity, to collect the next ones.
            batch.swap(queue_);
            // The work runs without the lock, so other callers can queue calls meanwhile; those go
            // into the next batch.
            lock.unlock();
            for (auto* call : batch) (*call->work)();
            lock.lock();
            // Callers are released only after the full batch has run. With 16 calls in a batch,
            // the first caller also waits for the other 15, though its latency sample was already
            // taken when its work ran.
            for (auto* call : batch) {
                call->done = true;
                call->finished.notify_one();  // under the lock: the call lives on its caller's stack
            }
            // Needed before the next swap, which would otherwise put finished calls back into the
            // queue, with pointers to stack frames that may be gone.
            batch.clear();
        }
    }
    void Stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        wake_.notify_all();
    }

private:
    // Lives in Invoke's stack frame. `done` is read and written only under mutex_, and `finished`
    // wakes just this one caller.
    struct Call {
        const std::function<void()>* work = nullptr;
        bool done = false;
        std::condition_variable finished;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Call*> queue_;
    bool stopped_ = false;
};

enum class Road { Bare, Queue };

// Round fills the latencies and the process CPU time; the pump's own share is added by
// PumpedRound, since only the pump thread can supply it.
struct RoundOutcome {
    std::vector<double> latencies;  // µs, call to work running
    double cpuPerCall = 0;          // µs of process CPU time (user + system) per call
    double pumpCpuPerCall = 0;      // µs of the pump thread's CPU time per call
};

// `callers` threads make one call each every `spacing`, all at the same moments, as
// reading threads do with a burst of lines; `calls` per thread.
template <class Target>
RoundOutcome Round(Target& target, int callers, int calls, Clock::duration spacing) {
    // One vector per caller. The pump appends to it while that caller is blocked in Invoke, so the
    // vectors need no lock of their own.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(callers));
    // The 5 ms lead gives the threads time to start and reach their first sleep, so that the first
    // calls coincide too.
    const auto start = Clock::now() + 5ms;
    const auto before = ProcessCpu();
    {
        // The scope matters: each jthread joins in its destructor, so the callers have finished
        // before the CPU time is read again and the latencies are merged.
        std::vector<std::jthread> threads;
        for (int c = 0; c < callers; ++c)
            threads.emplace_back([&, c] {
                prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // as the reading threads: exact sleeps
                auto& mine = latencies[static_cast<std::size_t>(c)];
                // Reserved up front so that no reallocation runs inside the work being timed.
                mine.reserve(static_cast<std::size_t>(calls));
                // Written by the caller before Invoke and read by the work on the pump; the
                // hand-off between the threads orders the two.
                Clock::time_point sent;
                const std::function<void()> work = [&] { mine.push_back(Micros(Clock::now() - sent)); };
                for (int i = 0; i < calls; ++i) {
                    // The deadlines are absolute: call 3 at 2 ms spacing is due at start + 6 ms,
                    // however late call 2 was. A caller that has fallen behind does not sleep and
                    // calls at once.
                    std::this_thread::sleep_until(start + i * spacing);
                    sent = Clock::now();
                    target.Invoke(work);
                }
            });
    }
    const auto after = ProcessCpu();
    RoundOutcome out;
    for (auto& l : latencies) out.latencies.insert(out.latencies.end(), l.begin(), l.end());
    const double cpuMs = (after.userMs + after.systemMs) - (before.userMs + before.systemMs);
    // Milliseconds to microseconds, over all calls: 320 ms for 16 callers with 400 calls each is
    // 320000 / 6400 = 50 µs per call.
    out.cpuPerCall = 1000 * cpuMs / static_cast<double>(callers * calls);
    return out;
}

// Builds a fresh target and pump for one round, so neither a warm queue nor accumulated CPU time
// carries over to the next.
template <class Target>
RoundOutcome PumpedRound(int callers, int calls, Clock::duration spacing) {
    Target target;
    double pumpCpuMs = 0;
    std::thread pump([&] {
        target.RunUntilStopped();
        timespec used{};
        // This clock counts the calling thread only, so the pump has to read it itself, as its
        // last act. The value covers the thread's whole life, idle wake-ups included.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        pumpCpuMs = static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
    });
    // BareHandOff has no SetOwnerThread; `if constexpr` drops the call from that instantiation,
    // where a plain `if` would not compile.
    if constexpr (std::is_same_v<Target, Zarel::SynchronizationQueue>) target.SetOwnerThread(pump.get_id());
    auto out = Round(target, callers, calls, spacing);
    // Round has joined all callers by now, so no call is left waiting when the pump stops.
    target.Stop();
    pump.join();
    // Valid only after the join, which makes the pump's write to pumpCpuMs visible here.
    out.pumpCpuPerCall = 1000 * pumpCpuMs / static_cast<double>(callers * calls);
    return out;
}

// One entry per round in each vector; the table shows medians over the rounds, so a single
// disturbed round has little weight.
struct Collected {
    std::vector<double> p50s, p99s, cpu, pumpCpu;
};

}  // namespace

void RunQueue(const Options& options) {
    const int rounds = options.quick ? 2 : 9;
    const int calls = options.quick ? 100 : 400;
    const auto spacing = 2ms;
    const std::vector<int> counts = {1, 16};
    std::map<std::pair<int, Road>, Collected> got;
    for (int round = 0; round < rounds; ++round)
        for (int callers : counts)
            for (int k = 0; k < 2; ++k) {
                // Even rounds run the bare hand-off first, odd rounds the queue, so neither always
                // profits from running second.
                const Road road = (k + round) % 2 == 0 ? Road::Bare : Road::Queue;
                const auto out = road == Road::Bare ? PumpedRound<BareHandOff>(callers, calls, spacing)
                                                    : PumpedRound<Zarel::SynchronizationQueue>(callers, calls, spacing);
                const auto s = Summarize(out.latencies);
                auto& c = got[{callers, road}];
                c.p50s.push_back(s.p50);
                c.p99s.push_back(s.p99);
                c.cpu.push_back(out.cpuPerCall);
                c.pumpCpu.push_back(out.pumpCpuPerCall);
            }

    Table table("SynchronizationQueue: a call from another thread to its work on the pump (µs)",
                {"Callers", "Road", "p50", "p99", "CPU per call", "pump CPU per call", "p50 ratio", "p99 ratio", "CPU ratio", "Goal",
                 "This run"});
    for (int callers : counts) {
        const auto& bare = got[{callers, Road::Bare}];
        const auto& ours = got[{callers, Road::Queue}];
        const double b50 = Median(bare.p50s), b99 = Median(bare.p99s), bcpu = Median(bare.cpu);
        const double o50 = Median(ours.p50s), o99 = Median(ours.p99s), ocpu = Median(ours.cpu);
        // Only 16 callers are held to the goals; a single caller is shown for comparison, without
        // a verdict.
        const bool judged = callers == 16;
        const Goal cpuGoal = judged ? Goal::Below(1.3) : Goal::Report();
        const Goal latencyGoal = judged ? Goal::Below(1.2) : Goal::Report();
        table.Row({std::to_string(callers), "bare hand-off", Fixed(b50), Fixed(b99), Fixed(bcpu), Fixed(Median(bare.pumpCpu)), "-", "-", "-", "-",
                   "-"});
        // All three ratios must meet their goals for the row to say "met": a CPU ratio of 1.1 and
        // a p50 ratio of 1.1 do not make up for a p99 ratio of 1.4.
        const bool met = cpuGoal.MetBy(ocpu / bcpu) && latencyGoal.MetBy(o50 / b50) && latencyGoal.MetBy(o99 / b99);
        table.Row({std::to_string(callers), "SynchronizationQueue", Fixed(o50), Fixed(o99), Fixed(ocpu), Fixed(Median(ours.pumpCpu)),
                   Ratio(o50, b50), Ratio(o99, b99), Ratio(ocpu, bcpu),
                   judged ? "CPU <= 1.3x, p50 and p99 <= 1.2x" : "-", judged ? (met ? "met" : "MISSED") : "-"});
        const std::string name = "queue alone, " + std::to_string(callers) + (callers == 1 ? " caller" : " callers");
        // A baseline of zero records 0 in place of a division by zero, here and in the two records
        // below.
        Record(name + ", CPU per call vs bare hand-off", bcpu > 0 ? ocpu / bcpu : 0, "x", cpuGoal);
        Record(name + ", p50 vs bare hand-off", b50 > 0 ? o50 / b50 : 0, "x", latencyGoal);
        Record(name + ", p99 vs bare hand-off", b99 > 0 ? o99 / b99 : 0, "x", latencyGoal);
    }
    table.Note(std::to_string(calls) + " calls per caller thread, one every 2 ms, all callers at the same moments (as "
               "reading threads with a burst of lines); " + std::to_string(rounds) +
               " rounds, the roads alternating, each round with a pump and threads of its own; p50, p99 and CPU: "
               "median over the rounds. CPU per call: user and system time of the whole process (callers and "
               "pump) during the round, over the calls, which includes each caller's own timed sleep; the pump's alone beside it. Bare hand-off: one mutex, a condition variable that wakes "
               "the pump, one per call that wakes its caller; the pump takes all queued calls at once.");
    table.Print();
}

}  // namespace orvo_bench
