#pragma once

// Turns the notification window's device-change messages into two signals: a device
// interface arrived, a device interface has been removed.

#include "platform/handles.hpp"
#include "pnp/pnp_notificator.hpp"

namespace Zarel::pnp {

class PnPHandler final : public CPnPNotifyHandler {
public:
    // Both signals are auto-reset events, not set; a signal whose event could not be
    // created stays null and is never set.
    PnPHandler();
    ~PnPHandler();
    PnPHandler(const PnPHandler&) = delete;
    PnPHandler& operator=(const PnPHandler&) = delete;

    void HandlePnPMessage(platform::UINT uMsg, platform::WPARAM wParam, platform::LPARAM lParam) override;

    // The caller only waits on these; the handler keeps ownership.
    platform::HANDLE GetAttachEvent() const { return attachEvent.get(); }
    platform::HANDLE GetDetachEvent() const { return detachEvent.get(); }

private:
    platform::UniqueHandle attachEvent;
    platform::UniqueHandle detachEvent;
};

}  // namespace Zarel::pnp
