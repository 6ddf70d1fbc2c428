#include <zarel/synchronize_invoke.hpp>

#include <zarel/orvo_usb_exception.hpp>

namespace Zarel {

// One queued Invoke. Its caller waits on its own condition variable, so finishing one
// call wakes one caller, not all of them.
struct SynchronizationQueue::Call {
    const std::function<void()>* work = nullptr;
    bool taken = false;  // the pump has started it: it will finish
    bool done = false;
    std::exception_ptr failure;
    std::condition_variable finished;
};

SynchronizationQueue::SynchronizationQueue() : owner_(std::this_thread::get_id()) {}

SynchronizationQueue::~SynchronizationQueue() { Stop(); }

void SynchronizationQueue::SetOwnerThread(std::thread::id owner) {
    std::lock_guard lock(mutex_);
    owner_ = owner;
}

bool SynchronizationQueue::InvokeRequired() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() != owner_;
}

void SynchronizationQueue::Invoke(const std::function<void()>& work) {
    if (!InvokeRequired()) {
        work();
        return;
    }
    auto call = std::make_shared<Call>();
    call->work = &work;
    std::unique_lock lock(mutex_);
    if (stopped_) throw OrvoUsbException("SynchronizationQueue stopped");
    queue_.push_back(call);
    wake_.notify_one();
    call->finished.wait(lock, [&] { return call->done || (stopped_ && !call->taken); });
    if (!call->done) {
        // Stopped before the pump took it: it never runs.
        std::erase(queue_, call);
        throw OrvoUsbException("SynchronizationQueue stopped");
    }
    if (call->failure) std::rethrow_exception(call->failure);
}

bool SynchronizationQueue::RunOne(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, timeout, [&] { return !queue_.empty() || stopped_; }) || queue_.empty())
        return false;
    auto call = queue_.front();
    queue_.pop_front();
    call->taken = true;
    lock.unlock();
    try {
        (*call->work)();
    } catch (...) {
        call->failure = std::current_exception();
    }
    lock.lock();
    call->done = true;
    call->finished.notify_one();
    return true;
}

void SynchronizationQueue::RunUntilStopped() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
        }
        RunOne(std::chrono::milliseconds(100));
    }
}

void SynchronizationQueue::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
    for (const auto& call : queue_) call->finished.notify_one();
}

void SynchronizationQueue::Restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

}  // namespace Zarel
