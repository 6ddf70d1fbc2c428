// Chooses the process's USB backend once and keeps it for the life of the process.

#include "usbio/backend.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include "platform/device_change.hpp"
#include "base/never_destroyed.hpp"
#include "usbio/sim/sim_backend.hpp"
#ifdef ORVO_HAVE_LIBUSB
#include "usbio/libusb/libusb_backend.hpp"
#endif
#ifdef ORVO_HAVE_WINUSB
#include "usbio/winusb/winusb_backend.hpp"
#endif

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace Zarel {
namespace {

// Used when neither SelectUsbBackend() nor the environment names a backend. With both macros
// defined libusb wins, because it is tested first.
constexpr UsbBackendKind kPlatformDefault =
#if defined(ORVO_HAVE_LIBUSB)
    UsbBackendKind::Libusb;
#elif defined(ORVO_HAVE_WINUSB)
    UsbBackendKind::WinUsb;
#else
    UsbBackendKind::Simulated;
#endif

// A kind that was not compiled in has no case label here and falls to the default; Activate()
// turns that nullptr into an exception.
std::unique_ptr<usbio::Backend> CreateBackend(UsbBackendKind kind) {
    switch (kind) {
        case UsbBackendKind::Simulated: return usbio::CreateSimulatedBackend();
#ifdef ORVO_HAVE_LIBUSB
        case UsbBackendKind::Libusb: return usbio::CreateLibusbBackend();
#endif
#ifdef ORVO_HAVE_WINUSB
        case UsbBackendKind::WinUsb: return usbio::CreateWinUsbBackend();
#endif
        default: return nullptr;
    }
}

// Unset and empty both give nullopt, which leaves the choice to the platform default. The
// comparison is exact, so "sim" selects the simulated backend while "Sim" throws instead of
// falling back. A known name that is not built in passes here and fails in Activate().
std::optional<UsbBackendKind> KindFromEnvironment() {
    const char* value = std::getenv("ORVO_USB_BACKEND");
    if (!value || !*value) return std::nullopt;
    std::string name(value);
    for (auto kind : {UsbBackendKind::Simulated, UsbBackendKind::Libusb, UsbBackendKind::WinUsb})
        if (name == UsbBackendName(kind)) return kind;
    throw OrvoUsbException("ORVO_USB_BACKEND must be sim, libusb or winusb, not \"" + name + "\".",
                           OrvoUsbErrorCode::Backend);
}

// The backend in use, selected once. Backends are never destroyed: detached
// reading threads may still be inside one while the process exits.
class BackendSelection {
public:
    static BackendSelection& Instance() {
        static NeverDestroyed<BackendSelection> registry;
        return registry.get();
    }

    // Does not read the environment, so a selection made before first use overrides it. Asking
    // again for the kind already in use is harmless; another kind throws, since callers may hold
    // references to the current backend.
    void Select(UsbBackendKind kind) {
        std::lock_guard lock(mutex_);
        if (backend_) {
            if (backend_->Kind() == kind) return;
            throw OrvoUsbException("The USB backend \"" + std::string(UsbBackendName(backend_->Kind())) +
                                   "\" is already in use; select a backend before the first USB operation.",
                                   OrvoUsbErrorCode::Backend);
        }
        Activate(kind);
    }

    // The reference outlives the lock because backend_, once set, is not replaced. If the variable
    // or the activation throws, backend_ stays empty and the next call starts over, reading the
    // environment again.
    usbio::Backend& Active() {
        std::lock_guard lock(mutex_);
        if (!backend_) Activate(KindFromEnvironment().value_or(kPlatformDefault));
        return *backend_;
    }

private:
    // The caller holds mutex_ and has found backend_ empty. The member is assigned last, so an
    // exception on the way leaves nothing selected and a backend becomes visible only with its
    // listener in place.
    void Activate(UsbBackendKind kind) {
        auto backend = CreateBackend(kind);
        if (!backend)
            throw OrvoUsbException("The USB backend \"" + std::string(UsbBackendName(kind)) +
                                   "\" is not built into this library.",
                                   OrvoUsbErrorCode::Backend);
        // What the backend sees arrive or go, the platform announces to the notification
        // windows (a backend whose devices the system announces itself tells nothing).
        backend->SetDeviceChangeListener(&platform::AnnounceDeviceChange);
        backend_ = std::move(backend);
    }

    std::mutex mutex_;
    std::unique_ptr<usbio::Backend> backend_;  // lives as long as the selection: for ever
};

}  // namespace

void SelectUsbBackend(UsbBackendKind kind) { BackendSelection::Instance().Select(kind); }

// Not a pure query: with no backend chosen yet it activates one, which fixes the choice and can
// throw.
UsbBackendKind ActiveUsbBackend() { return usbio::ActiveBackend().Kind(); }

std::string_view UsbBackendName(UsbBackendKind kind) {
    switch (kind) {
        case UsbBackendKind::Simulated: return "sim";
        case UsbBackendKind::Libusb: return "libusb";
        case UsbBackendKind::WinUsb: return "winusb";
    }
    return "unknown";
}

// Tells what was built in, not whether a device or driver is present, and activates nothing. Its
// conditions must match those in CreateBackend(), or a kind reported as available would fail to
// activate.
bool UsbBackendAvailable(UsbBackendKind kind) {
    switch (kind) {
        case UsbBackendKind::Simulated: return true;
        case UsbBackendKind::Libusb:
#ifdef ORVO_HAVE_LIBUSB
            return true;
#else
            return false;
#endif
        case UsbBackendKind::WinUsb:
#ifdef ORVO_HAVE_WINUSB
            return true;
#else
            return false;
#endif
    }
    return false;
}

namespace usbio {
Backend& ActiveBackend() { return BackendSelection::Instance().Active(); }
}  // namespace usbio

}  // namespace Zarel
