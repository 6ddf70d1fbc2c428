/*
 * Sorts device-change messages by event code onto two auto-reset events, so a waiting thread
 * learns that some device interface came or went, but not which one; messages that arrive before a
 * wait merge into a single wake-up.
 */
#include "pnp/pnp_handler.hpp"

#include <cstddef>
#include <cstring>

namespace Zarel::pnp {

using namespace platform;

PnPHandler::PnPHandler()
    : attachEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)), detachEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

PnPHandler::~PnPHandler() {
    attachEvent.reset();
    detachEvent.reset();
}

void PnPHandler::HandlePnPMessage(UINT, WPARAM wParam, LPARAM lParam) {
    const UniqueHandle* signal = nullptr;
    if (wParam == DBT_DEVICEARRIVAL) {
        signal = &attachEvent;
    } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        signal = &detachEvent;
    } else {
        return;
    }
    // Without a broadcast header there is no device type to check, so the event code alone sets
    // nothing.
    if (lParam == 0) {
        return;
    }
    // Of the broadcast, only the header's device type is read.
    DWORD deviceType = 0;
    std::memcpy(&deviceType, reinterpret_cast<const std::byte*>(lParam) + offsetof(DEV_BROADCAST_HDR, dbch_devicetype),
                sizeof(deviceType));
    if (deviceType != DBT_DEVTYP_DEVICEINTERFACE) {
        return;
    }
    if (*signal) {
        SetEvent(signal->get());
    }
}

}  // namespace Zarel::pnp
