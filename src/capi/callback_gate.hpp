#pragma once

// Lets a host free what its callbacks use: once Close() has returned, no callback that
// passed the gate is still running on another thread, and none passes any more.

#include <condition_variable>
#include <mutex>

namespace Zarel::capi {

class CallbackGate {
public:
    // True when the gate is open; the caller then runs its callback and calls Leave().
    bool Enter();
    void Leave();

    // Closes the gate and waits until every callback that entered on another thread has
    // left. Entries of the calling thread itself (a callback that closes its own gate)
    // are not waited for: that would wait forever.
    void Close();
    bool IsClosed() const;

    // The gate's lock, for state that must change atomically with passing it.
    std::mutex& Mutex() const { return mutex_; }
    // Enter() for a caller that holds Mutex().
    bool EnterLocked();

private:
    mutable std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    int inside_ = 0;
};

// Enter() on construction, Leave() on destruction when it entered.
class GatePass {
public:
    explicit GatePass(CallbackGate& gate) : gate_(&gate), entered_(gate.Enter()) {}
    GatePass(CallbackGate& gate, bool entered) : gate_(&gate), entered_(entered) {}
    ~GatePass() { Release(); }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    explicit operator bool() const { return entered_; }
    void Release() {
        if (entered_) gate_->Leave();
        entered_ = false;
    }

private:
    CallbackGate* gate_;
    bool entered_;
};

}  // namespace Zarel::capi
