#include <zarel/synchronize_invoke.hpp>

#include <zarel/orvo_usb_exception.hpp>

#include "base/forced_unwind.hpp"
#include "base/thread_owned.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace Zarel {
namespace {

// The waiting side of one Invoke. A calling thread keeps one and reuses it for each of
// its calls, so a call in the steady state allocates nothing. The caller sleeps on its
// own slot: finishing a call wakes exactly its caller, and the wake-up happens after the
// queue's lock has been released. A mutex and condition variable of its own, not
// std::atomic::wait: with GCC 12's library on Windows, callers waiting on that hung.
struct Waiter {
    enum Phase { Idle, Queued, Done, Refused };
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Idle;  // guarded by mutex
    const std::function<void()>* work = nullptr;
    std::exception_ptr failure;
};

// The pump keeps its shared reference until it has woken the caller: the caller may
// return, and its thread end, the moment it sees the phase change.
using WaiterRef = std::shared_ptr<Waiter>;

struct ReusableWaiter {
    const WaiterRef waiter = std::make_shared<Waiter>();
};

WaiterRef WaiterForThisThread() {
    const WaiterRef& reusable = ThreadOwned<ReusableWaiter>().waiter;
    // A thread waits in one Invoke at a time; a fresh slot only if that ever changes.
    if (std::lock_guard lock(reusable->mutex); reusable->phase == Waiter::Idle) return reusable;
    return std::make_shared<Waiter>();
}

void Finish(const WaiterRef& waiter, Waiter::Phase phase) {
    {
        std::lock_guard lock(waiter->mutex);
        waiter->phase = phase;
    }
    waiter->changed.notify_one();
}

// A pumping thread that is cancelled or exits inside the work goes on unwinding; its
// caller learns that the queue stopped for it (see Abandon).
void RunWork(Waiter& waiter) {
    try {
        (*waiter.work)();
    } catch (...) {
        if (IsForcedUnwind()) {
            waiter.failure = std::make_exception_ptr(
                OrvoUsbException("SynchronizationQueue stopped", OrvoUsbErrorCode::QueueStopped));
            throw;
        }
        waiter.failure = std::current_exception();
    }
}

// The pumping thread ends while the calls of `batch` wait for it: those that ran, the
// one it was running among them, are done; the rest are refused. None waits for ever.
void Abandon(const std::vector<WaiterRef>& batch, std::size_t ran) {
    for (std::size_t i = 0; i < batch.size(); ++i) Finish(batch[i], i <= ran ? Waiter::Done : Waiter::Refused);
}

}  // namespace

struct SynchronizationQueue::State {
    explicit State(std::thread::id owner) : owner(owner) {}

    std::atomic<std::thread::id> owner;  // read on every raise: no lock for it
    std::mutex mutex;
    std::condition_variable wake;  // pumps wait here for calls
    int pumpsWaiting = 0;          // callers wake a pump only when one sleeps
    std::vector<WaiterRef> queue;  // keeps its capacity: no allocation per call
    static constexpr int kLateRounds = 3;
    bool stopped = false;

    // Waits up to `timeout` for calls; with the lock held on return.
    bool WaitForCalls(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
        ++pumpsWaiting;
        const bool any = wake.wait_for(lock, timeout, [&] { return !queue.empty() || stopped; });
        --pumpsWaiting;
        return any && !queue.empty();
    }
};

SynchronizationQueue::SynchronizationQueue() : state_(std::make_unique<State>(std::this_thread::get_id())) {}

SynchronizationQueue::~SynchronizationQueue() { Stop(); }

void SynchronizationQueue::SetOwnerThread(std::thread::id owner) { state_->owner.store(owner); }

bool SynchronizationQueue::InvokeRequired() const { return std::this_thread::get_id() != state_->owner.load(); }

void SynchronizationQueue::Invoke(const std::function<void()>& work) {
    if (!InvokeRequired()) {
        work();
        return;
    }
    State& s = *state_;
    WaiterRef waiter = WaiterForThisThread();
    waiter->work = &work;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) throw OrvoUsbException("SynchronizationQueue stopped", OrvoUsbErrorCode::QueueStopped);
        {
            std::lock_guard slot(waiter->mutex);
            waiter->phase = Waiter::Queued;
        }
        s.queue.push_back(waiter);
        // Woken with the lock held: once it is released this call touches only its own
        // waiter. A pump that took the call on its own round could otherwise run it, and
        // the owner stop and destroy the queue, before a late notify reached the state.
        if (s.pumpsWaiting > 0) s.wake.notify_one();
    }
    std::unique_lock slot(waiter->mutex);
    waiter->changed.wait(slot, [&] { return waiter->phase != Waiter::Queued; });
    const Waiter::Phase phase = waiter->phase;
    std::exception_ptr failure = std::exchange(waiter->failure, nullptr);
    waiter->work = nullptr;
    waiter->phase = Waiter::Idle;
    slot.unlock();
    // Stopped before the pump took it: it never ran.
    if (phase == Waiter::Refused) throw OrvoUsbException("SynchronizationQueue stopped", OrvoUsbErrorCode::QueueStopped);
    if (failure) std::rethrow_exception(failure);
}

bool SynchronizationQueue::RunOne(std::chrono::milliseconds timeout) {
    State& s = *state_;
    WaiterRef waiter;
    {
        std::unique_lock lock(s.mutex);
        if (!s.WaitForCalls(lock, timeout)) return false;
        waiter = std::move(s.queue.front());
        s.queue.erase(s.queue.begin());
    }
    try {
        RunWork(*waiter);
    } catch (...) {  // only a forced unwind leaves RunWork
        Finish(waiter, Waiter::Done);
        throw;
    }
    Finish(waiter, Waiter::Done);
    return true;
}

void SynchronizationQueue::RunUntilStopped() {
    State& s = *state_;
    std::vector<WaiterRef> batch;  // swapped with the queue: both keep their capacity
    for (;;) {
        {
            std::unique_lock lock(s.mutex);
            while (!s.stopped && !s.WaitForCalls(lock, std::chrono::hours(1))) {
            }
            if (s.stopped) return;
            batch.swap(s.queue);
        }
        // Every handler first, then the wake-ups: waking a caller costs the pump a system
        // call, which would delay the handlers still to run. Calls queued meanwhile join
        // the batch before the wake-ups, for a few rounds at most, so that the callers
        // already served are not kept waiting long.
        std::size_t ran = 0;
        try {
            for (int round = 0;; ++round) {
                for (; ran < batch.size(); ++ran) RunWork(*batch[ran]);
                if (round == State::kLateRounds) break;
                std::lock_guard lock(s.mutex);
                if (s.queue.empty()) break;
                batch.insert(batch.end(), std::make_move_iterator(s.queue.begin()),
                             std::make_move_iterator(s.queue.end()));
                s.queue.clear();
            }
        } catch (...) {  // only a forced unwind leaves RunWork
            Abandon(batch, ran);
            throw;
        }
        for (const auto& waiter : batch) Finish(waiter, Waiter::Done);
        batch.clear();
    }
}

void SynchronizationQueue::Stop() {
    State& s = *state_;
    std::vector<WaiterRef> refused;
    {
        std::lock_guard lock(s.mutex);
        s.stopped = true;
        refused.swap(s.queue);
    }
    s.wake.notify_all();
    for (const auto& waiter : refused) Finish(waiter, Waiter::Refused);
}

void SynchronizationQueue::Restart() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = false;
}

}  // namespace Zarel
