#include "base/call_gate.hpp"

#include <chrono>

namespace Zarel {
namespace {

// The innermost pass of the calling thread; each pass links to the one it is inside.
thread_local CallPass* innermost = nullptr;

}  // namespace

bool CallGate::Enter() {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    Leave();
    return false;
}

void CallGate::Leave() {
    if (closed_.load(std::memory_order_seq_cst)) {
        // Under the lock, so that Close returns (and the owner may free the gate) only
        // once this has let go of it.
        std::lock_guard lock(mutex_);
        inside_.fetch_sub(1, std::memory_order_seq_cst);
        left_.notify_all();
        return;
    }
    // The last touch of the gate: a Close that sees it may free the gate at once.
    inside_.fetch_sub(1, std::memory_order_seq_cst);
}

void CallGate::Close() {
    const int mine = CallPass::CountHere(*this);
    std::unique_lock lock(mutex_);
    closed_.store(true, std::memory_order_seq_cst);
    // A pass that left before it saw the flag sends no notice: look again every millisecond.
    while (inside_.load(std::memory_order_seq_cst) > mine) left_.wait_for(lock, std::chrono::milliseconds(1));
}

CallPass::CallPass(CallGate& gate) : gate_(&gate) {
    if (!gate.Enter()) return;
    entered_ = true;
    outer_ = innermost;
    innermost = this;
}

void CallPass::Release() {
    if (!entered_) return;
    entered_ = false;
    // Passes end in the reverse order of their start (they live on the stack), except
    // one released early: unlink it wherever it is.
    CallPass** link = &innermost;
    while (*link && *link != this) link = &(*link)->outer_;
    if (*link) *link = outer_;
    gate_->Leave();
}

int CallPass::CountHere(const CallGate& gate) {
    int count = 0;
    for (const CallPass* pass = innermost; pass; pass = pass->outer_)
        if (pass->gate_ == &gate) ++count;
    return count;
}

}  // namespace Zarel
