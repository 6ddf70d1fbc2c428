// The manager's side of hot-plug: the notification set-up in Start, and the hot-plug
// thread that answers every arrival or removal signal with a pass and an event.

#include "api/manager_core.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include "api/background_thread.hpp"
#include "platform/win32.hpp"

#include <chrono>
#include <thread>

namespace Zarel::detail {

namespace {
constexpr platform::DWORD kSignalWaitMs = 100;
}

// Runs under devicesLock, from Start.
void ManagerCore::InitializePnPNotifications() {
    pnpHandler = std::make_shared<PnPHandler>();
    pnpNotificator = std::make_unique<CPnPNotificator>();
    if (!pnpNotificator->Initialize(platform::GetModuleHandleW(nullptr), pnpHandler.get()))
        throw OrvoUsbException("CPnPNotificator.Initialize failed");
    if (!pnpNotificator->EnableDeviceNotifications(OrvoDeviceInterfaceGuid))
        throw OrvoUsbException("CPnPNotificator.EnableDeviceNotifcation failed.");
    const std::uint64_t generation = ++hotPlugGeneration;
    // The thread holds the handler (whose signals it waits on) but only a weak link to
    // the core, so a destroyed manager is never reached and the handler is released
    // when the thread ends.
    StartBackgroundThread("PnP Notifications", [weak = weak_from_this(), handler = pnpHandler, generation] {
        OnPnPThread(weak, handler, generation);
    });
}

bool ManagerCore::IsCurrentHotPlug(std::uint64_t generation) const {
    std::lock_guard lock(devicesLock);
    return usbIo && generation == hotPlugGeneration;
}

void ManagerCore::OnPnPThread(std::weak_ptr<ManagerCore> weakCore, std::shared_ptr<PnPHandler> handler,
                              std::uint64_t generation) {
    const platform::HANDLE attach = handler->GetAttachEvent();
    const platform::HANDLE detach = handler->GetDetachEvent();
    if (!attach && !detach) return;  // nothing could ever be signalled

    // Each wait on a null signal would fail at once; skipping it keeps the cycle the
    // other wait alone, as it would be.
    using namespace platform;  // on Windows WAIT_OBJECT_0 is a macro and cannot be qualified
    auto taken = [](HANDLE signal) {
        return signal && WaitForSingleObject(signal, kSignalWaitMs) == WAIT_OBJECT_0;
    };
    auto followUp = [&](bool arrival) {
        auto core = weakCore.lock();
        return core && core->FollowUp(generation, arrival);
    };
    for (;;) {
        {
            auto core = weakCore.lock();
            if (!core || !core->IsCurrentHotPlug(generation)) return;
        }
        if (taken(attach) && !followUp(true)) return;
        if (taken(detach) && !followUp(false)) return;
    }
}

bool ManagerCore::FollowUp(std::uint64_t generation, bool arrival) {
    try {
        if (!QueryDevices(generation)) return false;
        if (arrival)
            OnPnPDeviceAttached();
        else
            OnPnPDeviceDetached();
    } catch (...) {
        // A pass that could not take its snapshot, or a host handler that failed:
        // this signal's event is skipped and the thread goes on with the next cycle.
    }
    return true;
}

}  // namespace Zarel::detail
