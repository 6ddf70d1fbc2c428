// Message queues: one per thread. Posted messages wait in the queue for GetMessageW;
// sent messages are handed to the window procedure inside the owner's GetMessageW,
// ahead of posted ones, as the system does.

#include "platform/posix/stand_in_state.hpp"

#include <algorithm>

namespace Zarel::platform {

using posix::StandInState;

namespace posix {

// Looks the procedure up under the state lock but runs it after the lock is released, because a
// procedure may itself post, send or register, and those calls take the same mutex. An unknown
// window gives 0.
LRESULT CallWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = nullptr;
    {
        auto& state = StandInState::Instance();
        std::lock_guard lock(state.mutex);
        if (auto* entry = state.WindowOf(window)) {
            procedure = entry->procedure;
        }
    }
    return procedure != nullptr ? procedure(window, message, wParam, lParam) : 0;
}

// The caller must hold the state mutex. On false nothing was queued, so a reply in the message
// will never be completed and must not be waited for.
bool QueueSentMessageLocked(SentMessage message) {
    auto* window = StandInState::Instance().WindowOf(message.window);
    if (window == nullptr || window->ownerQueue->ended) {
        return false;
    }
    auto& queue = *window->ownerQueue;
    queue.sent.push_back(std::move(message));
    queue.changed.notify_all();
    return true;
}

}  // namespace posix

namespace {

// A null window accepts messages for every window and those without one. The range is inclusive
// and ignored only when both bounds are 0: 5 and 0 together match nothing.
bool Matches(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
    const bool anyMessage = filterMin == 0 && filterMax == 0;
    return (window == nullptr || msg.hwnd == window) &&
           (anyMessage || (msg.message >= filterMin && msg.message <= filterMax));
}

// Runs a sent message on the calling (owner) thread and answers its sender.
void Deliver(posix::SentMessage& message, std::unique_lock<std::mutex>& lock) {
    // The procedure runs without the lock, so other threads can go on queueing and the procedure
    // can call back into these functions.
    lock.unlock();
    const LRESULT result = posix::CallWindowProcedure(message.window, message.message, message.wParam, message.lParam);
    // The procedure has finished with lParam, so its storage can go; dropping it before relocking
    // keeps a possible deallocation outside the mutex.
    message.keepAlive.reset();
    lock.lock();
    // Only SendMessageW attaches a reply; a device announcement has none, as nobody waits for its
    // result.
    if (message.reply) {
        message.reply->result = result;
        message.reply->done = true;
        message.reply->changed.notify_all();
    }
}

}  // namespace

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr) {
        return -1;
    }
    auto queue = posix::CurrentThreadQueue();
    auto& state = StandInState::Instance();
    std::unique_lock lock(state.mutex);
    // A thread may only fetch for windows it owns, because the loop below reads the calling
    // thread's queue alone.
    if (window != nullptr) {
        auto* entry = state.WindowOf(window);
        if (entry == nullptr || entry->ownerQueue != queue) {
            return -1;
        }
    }
    for (;;) {
        if (!queue->sent.empty()) {
            // The message is taken off the queue before Deliver drops the lock, since the
            // procedure may enter GetMessageW again and must not find it a second time. The window
            // and range filters do not apply to sent messages. Afterwards the loop starts over, as
            // both queues may have changed.
            auto message = std::move(queue->sent.front());
            queue->sent.pop_front();
            Deliver(message, lock);
            continue;
        }
        auto posted = std::ranges::find_if(queue->posted,
                                           [&](const MSG& m) { return Matches(m, window, filterMin, filterMax); });
        if (posted != queue->posted.end()) {
            *msg = *posted;
            queue->posted.erase(posted);
            return TRUE;
        }
        // Quit is reported only once no posted message matches the filter, and clearing the flag
        // makes it a single WM_QUIT per request. Posted messages that the filter rejects do not
        // hold it back.
        if (queue->quitPosted) {
            queue->quitPosted = false;
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0};
            return FALSE;
        }
        // Waiting releases the mutex so that senders can queue; a wake-up with nothing suitable
        // just goes round the loop again.
        queue->changed.wait(lock);
    }
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;  // there are no keyboard messages to translate
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr || msg->hwnd == nullptr) {
        return 0;
    }
    {
        auto& state = StandInState::Instance();
        std::lock_guard lock(state.mutex);
        auto* entry = state.WindowOf(msg->hwnd);
        // Only the thread that owns the window may run its procedure; elsewhere the message is
        // dropped with 0. The lock ends with this block because CallWindowProcedure takes it
        // again.
        if (entry == nullptr || entry->ownerThread != std::this_thread::get_id()) {
            return 0;
        }
    }
    return posix::CallWindowProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& state = StandInState::Instance();
    // A null window posts to the calling thread itself.
    auto ownQueue = window == nullptr ? posix::CurrentThreadQueue() : nullptr;
    std::lock_guard lock(state.mutex);
    posix::MessageQueue* queue = ownQueue.get();
    if (window != nullptr) {
        auto* entry = state.WindowOf(window);
        if (entry == nullptr || entry->ownerQueue->ended) {
            return FALSE;
        }
        queue = entry->ownerQueue.get();
    }
    // With a null window the message carries a null hwnd, so GetMessageW returns it only when
    // called without a window, and DispatchMessageW ignores it.
    queue->posted.push_back(MSG{window, message, wParam, lParam});
    queue->changed.notify_all();
    return TRUE;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto& state = StandInState::Instance();
    std::unique_lock lock(state.mutex);
    auto* entry = state.WindowOf(window);
    if (entry == nullptr) {
        return 0;
    }
    // A thread's own window is called directly: queued, the message would wait for a GetMessageW
    // that this blocked thread could not reach.
    if (entry->ownerThread == std::this_thread::get_id()) {
        lock.unlock();
        return posix::CallWindowProcedure(window, message, wParam, lParam);
    }
    // Another thread's window: its owner runs the procedure in its GetMessageW, and we wait.
    auto reply = std::make_shared<posix::Reply>();
    if (!posix::QueueSentMessageLocked({window, message, wParam, lParam, nullptr, reply})) {
        return 0;
    }
    // The wait also ends when the owner thread exits, since EndCurrentThreadQueue marks the reply
    // done without setting a result.
    reply->changed.wait(lock, [&] { return reply->done; });
    return reply->result;
}

void PostQuitMessage(int exitCode) {
    auto queue = posix::CurrentThreadQueue();
    auto& state = StandInState::Instance();
    std::lock_guard lock(state.mutex);
    // No notification is needed: the queue belongs to the calling thread, which cannot be waiting
    // in GetMessageW now. A repeated call replaces the exit code.
    queue->quitPosted = true;
    queue->quitCode = exitCode;
}

}  // namespace Zarel::platform
