#pragma once

// The one gate against late calls: once Close() has returned, no call that passed the
// gate is still running on another thread, and none passes any more. It lets the
// manager go while its events are raised (detail::RaiseGate adds the hot-plug set-up's
// generations) and a C host free what its callbacks use (capi). Passing costs two
// atomic operations and no lock; only Close() and a pass that leaves a closing gate
// take the lock. A pass that leaves touches the gate last with its count, so the owner
// may free the gate as soon as Close() has returned.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Zarel {

class CallPass;

class CallGate {
public:
    // Closes the gate and waits until every callback that entered on another thread has
    // left. Passes of the calling thread itself (a call that closes its own gate)
    // are not waited for: that would wait forever.
    void Close();
    bool IsClosed() const { return closed_.load(std::memory_order_seq_cst); }

private:
    friend class CallPass;
    bool Enter();
    void Leave();

    // Enter and Close order by their seq_cst pair (the count, then the flag, and the
    // other way round): either the entry sees the gate closed, or Close sees the entry.
    std::atomic<int> inside_{0};
    std::atomic<bool> closed_{false};
    std::mutex mutex_;  // for Close's wait only
    std::condition_variable left_;
};

// One passage through a gate for as long as it lives, when the gate was open. The
// passes of a thread form a list on its stack, so that Close() finds its own thread's.
class CallPass {
public:
    explicit CallPass(CallGate& gate);
    ~CallPass() { Release(); }
    CallPass(const CallPass&) = delete;
    CallPass& operator=(const CallPass&) = delete;
    explicit operator bool() const { return entered_; }
    void Release();

    // How many passes of the calling thread are inside `gate`.
    static int CountHere(const CallGate& gate);

private:
    CallGate* gate_;
    CallPass* outer_ = nullptr;
    bool entered_ = false;
};

}  // namespace Zarel
