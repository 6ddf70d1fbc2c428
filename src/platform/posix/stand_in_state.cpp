/*
 * Holds the state that the window, message and notification functions share, the failures ordered
 * by tests, and one message queue per thread. A queue is created on first use and ended when its
 * thread exits, which also removes the thread's windows and releases senders still waiting for an
 * answer.
 */
#include "platform/posix/stand_in_state.hpp"

#include "base/never_destroyed.hpp"

#include <iterator>

namespace Zarel::platform::posix {

StandInState& StandInState::Instance() {
    static NeverDestroyed<StandInState> instance;
    return instance.get();
}

// The caller must hold the state mutex. After FailNext(fault, 2) the count goes 2, 1, then the
// entry is erased, so the third call returns false.
bool StandInState::ConsumeFault(Fault fault) {
    auto it = pendingFaults.find(fault);
    if (it == pendingFaults.end()) {
        return false;
    }
    if (--it->second == 0) {
        pendingFaults.erase(it);
    }
    return true;
}

void FailNext(Fault fault, int times) {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    if (times > 0) {
        // Repeated requests for the same fault add up.
        state.pendingFaults[fault] += times;
    }
}

void ClearFaults() {
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    state.pendingFaults.clear();
}

namespace {

// The calling thread's queue; ending the thread ends the queue.
struct ThreadQueueSlot {
    std::shared_ptr<MessageQueue> queue;
    ~ThreadQueueSlot() { EndCurrentThreadQueue(); }
};

thread_local ThreadQueueSlot threadQueue;

}  // namespace

std::shared_ptr<MessageQueue> CurrentThreadQueue() {
    if (!threadQueue.queue) {
        threadQueue.queue = std::make_shared<MessageQueue>();
    }
    return threadQueue.queue;
}

void EndCurrentThreadQueue() {
    // Moving the pointer out empties the slot, so a second call, such as the one from the slot's
    // destructor, returns at once.
    auto queue = std::move(threadQueue.queue);
    if (!queue) {
        return;
    }
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    queue->ended = true;
    std::erase_if(state.windows, [&](const auto& entry) { return entry.second.ownerQueue == queue; });
    for (auto& message : queue->sent) {
        if (message.reply) {
            message.reply->done = true;
            message.reply->changed.notify_all();
        }
    }
    queue->sent.clear();
    queue->posted.clear();
}

}  // namespace Zarel::platform::posix
