#pragma once

/// @file
/// Synchronization targets: where the device manager runs the host's handlers.

#include <zarel/export.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace Zarel {

/// A thread that the host wants its event handlers to run on, the role that a GUI
/// message loop plays. Given to the OrvoUsb constructor, it receives every manager event
/// raised on another thread (see OrvoUsb, "Dispatch through a synchronization target").
///
/// An implementation is called from the library's threads and from the host's.
class ORVOUSB_EXPORT ISynchronizeInvoke {
public:
    /// Destroys the target; the manager never does, it does not own its target.
    virtual ~ISynchronizeInvoke() = default;
    /// True when the calling thread is not the target's thread, so that work must be
    /// handed to Invoke().
    virtual bool InvokeRequired() const = 0;
    /// Runs `work` on the target's thread and returns when it has run; an exception
    /// thrown by `work` is rethrown here. The calling thread waits meanwhile, so the
    /// target's thread must not wait for that caller.
    virtual void Invoke(const std::function<void()>& work) = 0;
};

/// A ready synchronization target: a queue of calls that one host thread, its owner,
/// pumps with RunOne() or RunUntilStopped().
///
/// @code
/// Zarel::SynchronizationQueue mainQueue;          // owned by the constructing thread
/// Zarel::OrvoUsb manager(&mainQueue);
/// manager.LineReceived.Add(...);                  // runs on the main thread
/// manager.Start();
/// while (running) mainQueue.RunOne(std::chrono::milliseconds(50));
/// @endcode
///
/// Lifetime: the queue must outlive the manager that uses it. Before destroying it,
/// dispose the manager, close the devices, and run what is still queued (RunOne() until
/// it returns false), so that no library thread still waits in Invoke(). Destruction
/// stops the queue (Stop()). All operations are safe from any thread.
class ORVOUSB_EXPORT SynchronizationQueue : public ISynchronizeInvoke {
public:
    /// A queue owned by the calling thread, not stopped.
    SynchronizationQueue();
    /// Stops the queue (Stop()).
    ~SynchronizationQueue() override;
    SynchronizationQueue(const SynchronizationQueue&) = delete;
    SynchronizationQueue& operator=(const SynchronizationQueue&) = delete;

    /// Makes `owner` the thread that pumps the queue and on which InvokeRequired() is
    /// false.
    void SetOwnerThread(std::thread::id owner);
    /// True on every thread but the owner.
    bool InvokeRequired() const override;
    /// On the owner thread, runs `work` at once. On any other thread, queues it and waits
    /// until the owner has run it; an exception from `work` is rethrown here.
    /// @throws OrvoUsbException "SynchronizationQueue stopped" when the queue is stopped,
    ///         or is stopped before the owner has taken the call (which then never runs),
    ///         so that no caller waits for a pump that will not come.
    void Invoke(const std::function<void()>& work) override;

    /// Runs at most one queued call, waiting up to `timeout` for one; call it on the
    /// owner thread. An exception from the call goes to its Invoke(), not here.
    /// @return true when a call ran; false when none came within `timeout` (at once
    ///         when the queue is stopped and empty).
    bool RunOne(std::chrono::milliseconds timeout);
    /// Runs queued calls until Stop(), on the calling thread (the owner). Each wake-up
    /// takes every call queued at that moment and runs them in queue order.
    void RunUntilStopped();
    /// Stops the queue: RunUntilStopped() returns, waiting Invoke() calls whose work has
    /// not been taken throw, and so does every later Invoke() from another thread.
    void Stop();
    /// Clears a Stop(), so that the queue can be pumped again.
    void Restart();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Zarel
