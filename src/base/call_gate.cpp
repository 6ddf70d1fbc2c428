#include "base/call_gate.hpp"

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
    inside_.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        // Under the lock, so that the notice cannot fall between Close's test and its wait.
        std::lock_guard lock(mutex_);
        left_.notify_all();
    }
}

void CallGate::Close() {
    const int mine = CallPass::CountHere(*this);
    std::unique_lock lock(mutex_);
    closed_.store(true, std::memory_order_seq_cst);
    left_.wait(lock, [&] { return inside_.load(std::memory_order_seq_cst) <= mine; });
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
