#include "capi/callback_gate.hpp"

#include <atomic>

namespace Zarel::capi {
namespace {

std::atomic<unsigned> nextShard{0};

struct ThreadPasses {
    GatePass* innermost = nullptr;  // each pass links to the one it is inside
    unsigned shard = nextShard.fetch_add(1, std::memory_order_relaxed);
};

thread_local ThreadPasses here;

}  // namespace

bool CallbackGate::Enter(unsigned shard) {
    inside_[shard].value.fetch_add(1, std::memory_order_seq_cst);
    if (!closed_.load(std::memory_order_seq_cst)) return true;
    Leave(shard);
    return false;
}

int CallbackGate::Inside() const {
    int inside = 0;
    for (const auto& count : inside_) inside += count.value.load(std::memory_order_seq_cst);
    return inside;
}

void CallbackGate::Leave(unsigned shard) {
    inside_[shard].value.fetch_sub(1, std::memory_order_seq_cst);
    if (closed_.load(std::memory_order_seq_cst)) {
        // Under the lock, so that the notice cannot fall between Close's test and its wait.
        std::lock_guard lock(mutex_);
        left_.notify_all();
    }
}

void CallbackGate::Close() {
    const int mine = GatePass::CountHere(*this);
    std::unique_lock lock(mutex_);
    closed_.store(true, std::memory_order_seq_cst);
    left_.wait(lock, [&] { return Inside() <= mine; });
}

GatePass::GatePass(CallbackGate& gate) : gate_(&gate) {
    ThreadPasses& passes = here;
    shard_ = passes.shard % CallbackGate::Shards;
    if (!gate.Enter(shard_)) return;
    entered_ = true;
    outer_ = passes.innermost;
    passes.innermost = this;
}

void GatePass::Release() {
    if (!entered_) return;
    entered_ = false;
    // Passes end in the reverse order of their start (they live on the stack), except
    // one released early: unlink it wherever it is.
    GatePass** link = &here.innermost;
    while (*link && *link != this) link = &(*link)->outer_;
    if (*link) *link = outer_;
    gate_->Leave(shard_);
}

int GatePass::CountHere(const CallbackGate& gate) {
    int count = 0;
    for (const GatePass* pass = here.innermost; pass; pass = pass->outer_)
        if (pass->gate_ == &gate) ++count;
    return count;
}

}  // namespace Zarel::capi
