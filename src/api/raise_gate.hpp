#pragma once

#include "base/call_gate.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

namespace Zarel::detail {

// Admits the raises of one manager's events, and lets destruction wait for the raises
// in flight: the one CallGate, with the generations of the hot-plug set-up on top. A
// raise is admitted on the thread that is about to run the host's handlers (inside the
// target's Invoke when there is one), so a raise still queued in a target when the
// manager goes is refused when it finally runs. Waiting skips the raises of the calling
// thread: a handler may destroy its manager without waiting for itself.
class RaiseGate {
public:
    // One admitted raise; while it lives, its thread counts as running handlers. Made
    // by Enter only, in place (it is one of its thread's CallPass list).
    class Pass {
    public:
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return static_cast<bool>(pass_); }

    private:
        friend class RaiseGate;
        Pass(RaiseGate& gate, std::optional<std::uint64_t> hotPlugGeneration);
        CallPass pass_;
        const std::optional<std::uint64_t> hotPlugGeneration_;
    };

    // Admits a raise while the manager lives; a hot-plug event also needs its hot-plug
    // set-up to be the current one. An empty Pass when refused.
    Pass Enter(std::optional<std::uint64_t> hotPlugGeneration) { return Pass(*this, hotPlugGeneration); }
    // Between two handlers of an admitted raise: false once a handler has destroyed the
    // manager, or for a hot-plug event, disposed it.
    bool StillAdmits(const Pass& pass) const;

    // A hot-plug set-up became current; its events carry the returned generation.
    std::uint64_t BeginHotPlug() { return hotPlugGeneration_.fetch_add(1) + 1; }
    bool IsCurrentHotPlug(std::uint64_t generation) const { return IsOpen() && generation == hotPlugGeneration_.load(); }
    // Dispose: refuses the current set-up's events from now on; a raise admitted before
    // stops at its next handler (StillAdmits), and is not waited for.
    void RetireHotPlug() { hotPlugGeneration_.fetch_add(1); }
    // Destruction: refuses every raise from now on, then waits for the raises running on
    // other threads.
    void Close();
    bool IsOpen() const { return !calls_.IsClosed(); }

private:
    CallGate calls_;
    std::atomic<std::uint64_t> hotPlugGeneration_{0};
};

}  // namespace Zarel::detail
