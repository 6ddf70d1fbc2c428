#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Zarel {

// A thread that the host wants its event handlers to run on (the role a UI message
// loop plays for .NET's ISynchronizeInvoke).
class ISynchronizeInvoke {
public:
    virtual ~ISynchronizeInvoke() = default;
    // True when the calling thread is not the target's thread.
    virtual bool InvokeRequired() const = 0;
    // Runs `work` on the target's thread and returns when it has run; an exception
    // thrown by `work` is rethrown here.
    virtual void Invoke(const std::function<void()>& work) = 0;
};

// A ready target: a queue that one host thread pumps. The pumping thread is the one
// that constructed the queue unless another is named with SetOwnerThread().
class SynchronizationQueue : public ISynchronizeInvoke {
public:
    SynchronizationQueue();
    ~SynchronizationQueue() override;

    void SetOwnerThread(std::thread::id owner);
    bool InvokeRequired() const override;
    // Called on the owner thread, runs `work` at once. Called elsewhere, queues it and
    // waits. Throws OrvoUsbException("SynchronizationQueue stopped") when the queue has
    // been stopped, so no caller waits for a pump that will never run again.
    void Invoke(const std::function<void()>& work) override;

    // Runs at most one queued call, waiting up to `timeout` for one. False if none ran.
    bool RunOne(std::chrono::milliseconds timeout);
    // Runs queued calls until Stop().
    void RunUntilStopped();
    // Ends RunUntilStopped(); waiting and later Invoke() calls then throw.
    void Stop();
    // Clears a Stop(), so the queue can be pumped again.
    void Restart();

private:
    struct Call;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Call>> queue_;
    std::thread::id owner_;
    bool stopped_ = false;
};

}  // namespace Zarel
