#pragma once

// The host's orvo_dispatch as the C++ manager's synchronization target. The manager
// then admits a raise only where its handlers run, inside the host's invoke: a raise
// still waiting for the host's thread is not in flight, so a host that destroys its
// manager on that very thread does not wait for it (it would wait forever).

#include "base/call_gate.hpp"

#include <zarel/orvousb.h>
#include <zarel/synchronize_invoke.hpp>

namespace Zarel::capi {

class DispatchTarget final : public ISynchronizeInvoke {
public:
    explicit DispatchTarget(const orvo_dispatch& dispatch) : dispatch_(dispatch) {}

    bool InvokeRequired() const override;
    // Throws DispatchFailed when the host's invoke reports that it did not run the work,
    // unless the manager is being destroyed.
    void Invoke(const std::function<void()>& work) override;

    // From now on the host's functions are not called; waits for those running on other
    // threads.
    void Close() { gate_.Close(); }

private:
    orvo_dispatch dispatch_;
    mutable CallGate gate_;
};

}  // namespace Zarel::capi
