#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Zarel::detail {

// Admits the raises of one manager's events, and lets destruction wait for the raises
// in flight. A raise is admitted on the thread that is about to run the host's handlers
// (inside the target's Invoke when there is one), so the check and the registration
// happen together, and a raise still queued in a target when the manager goes is
// refused when it finally runs. Waiting skips the raises of the calling thread: a
// handler may destroy its manager without waiting for itself.
class RaiseGate {
public:
    // One admitted raise; while it lives, its thread counts as running handlers.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        ~Pass();
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class RaiseGate;
        Pass(RaiseGate* gate, std::optional<std::uint64_t> hotPlugGeneration)
            : gate_(gate), hotPlugGeneration_(hotPlugGeneration) {}
        RaiseGate* gate_ = nullptr;
        std::optional<std::uint64_t> hotPlugGeneration_;
    };

    // Admits a raise while the manager lives; a hot-plug event also needs its hot-plug
    // set-up to be the current one. An empty Pass when refused.
    Pass Enter(std::optional<std::uint64_t> hotPlugGeneration);
    // Between two handlers of an admitted raise: false once a handler has destroyed the
    // manager, or for a hot-plug event, disposed it.
    bool StillAdmits(const Pass& pass) const;

    // A hot-plug set-up became current; its events carry the returned generation.
    std::uint64_t BeginHotPlug();
    bool IsCurrentHotPlug(std::uint64_t generation) const;
    // Dispose: refuses the current set-up's events from now on; a raise admitted before
    // stops at its next handler (StillAdmits), and is not waited for.
    void RetireHotPlug();
    // Destruction: refuses every raise from now on, then waits for the raises running on
    // other threads.
    void Close();
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }

private:
    struct InFlight {
        std::thread::id thread;
        bool hotPlug;
    };
    void Leave(const Pass& pass);
    template <class Matches>
    void WaitForOtherThreads(std::unique_lock<std::mutex>& lock, Matches matches);

    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::vector<InFlight> inFlight_;
    std::atomic<bool> open_{true};
    std::atomic<std::uint64_t> hotPlugGeneration_{0};  // written under mutex_
};

}  // namespace Zarel::detail
