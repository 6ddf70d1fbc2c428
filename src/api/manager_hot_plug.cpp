// The manager's side of hot-plug: the notification set-up in Start, and the hot-plug
// thread that answers every arrival or removal signal with a pass and an event.

#include "api/manager_core.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include "base/diagnostics.hpp"
#include "base/forced_unwind.hpp"
#include "platform/threads.hpp"
#include "platform/win32.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace Zarel::detail {

namespace {
constexpr platform::DWORD kSignalWaitMs = 100;
}

// Runs under devicesLock, from Start.
void ManagerCore::InitializePnPNotifications(Notes& notes) {
    pnpHandler = std::make_shared<PnPHandler>();
    pnpNotificator = std::make_unique<CPnPNotificator>();
    // The window thread shares the handler: one that outlives a shutdown that ran out of
    // time still calls a live object.
    if (!pnpNotificator->Initialize(platform::GetModuleHandleW(nullptr), pnpHandler))
        throw OrvoUsbException("CPnPNotificator.Initialize failed", OrvoUsbErrorCode::NotificationSetup);
    if (!pnpNotificator->EnableDeviceNotifications(OrvoDeviceInterfaceGuid))
        throw OrvoUsbException("CPnPNotificator.EnableDeviceNotifcation failed.",
                               OrvoUsbErrorCode::NotificationRegistration);
    if (!pnpHandler->GetAttachEvent())
        notes.Add(DiagnosticKind::HotPlug, "The arrival signal could not be created: arrivals are not followed.");
    if (!pnpHandler->GetDetachEvent())
        notes.Add(DiagnosticKind::HotPlug, "The removal signal could not be created: removals are not followed.");
    const std::uint64_t generation = gate_.BeginHotPlug();
    // The thread holds the handler (whose signals it waits on) but only a weak link to
    // the core, so a destroyed manager is never reached and the handler is released
    // when the thread ends.
    platform::StartDetachedThread("PnP Notifications", [weak = weak_from_this(), handler = pnpHandler, generation] {
        OnPnPThread(weak, handler, generation);
    });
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
            if (!core || !core->gate_.IsCurrentHotPlug(generation)) return;
        }
        if (taken(attach) && !followUp(true)) return;
        if (taken(detach) && !followUp(false)) return;
    }
}

bool ManagerCore::FollowUp(std::uint64_t generation, bool arrival) {
    std::optional<Devices> connected;
    Notes notes;
    try {
        connected = RunPass(generation, notes);
    } catch (const std::exception& e) {
        // The snapshot could not be taken: this signal's event is skipped, the thread
        // goes on with the next cycle.
        const auto* failure = dynamic_cast<const OrvoUsbException*>(&e);
        ReportDiagnostic(DiagnosticKind::HotPlug, std::string("A hot-plug pass failed: ") + e.what(), 0,
                         failure && failure->Code() == OrvoUsbErrorCode::UsbStatus
                             ? std::optional(failure->Status())
                             : std::nullopt);
        return true;
    }
    notes.Report();
    if (!connected) return false;
    try {
        Announce(*connected);
        if (arrival)
            OnPnPDeviceAttached(generation);
        else
            OnPnPDeviceDetached(generation);
    } catch (...) {
        if (IsForcedUnwind()) throw;
        ReportDroppedException("the hot-plug thread \"PnP Notifications\"");
    }
    return true;
}

}  // namespace Zarel::detail
