// The backend contract (src/usbio/backend.hpp) for libusb, on emulated usbfs.

#include "test_support.hpp"

#include "support/backend_conformance.hpp"
#include "usbio/libusb/libusb_backend.hpp"

namespace Zarel::Testing {
namespace {

class LibusbRig {
public:
    usbio::Backend& Backend() { return *backend_; }
    void Plug() { device_ = EmulatedDevice::Plug(Testbed::Instance()); }
    void Send(const std::string& bytes) { device_->Send(bytes); }
    std::string Received() const { return device_->Received(); }
    bool WaitForPendingRead() { return device_->WaitForPendingReads(1, kDeadline); }
    std::size_t PendingReads() const { return device_->PendingReads(); }
    void Unplug() { device_->Unplug(); }

private:
    Watchdog watchdog_{WatchdogLimit};
    // A backend of the test's own: its own libusb context.
    std::unique_ptr<usbio::Backend> backend_ = usbio::CreateLibusbBackend();
    std::unique_ptr<EmulatedDevice> device_;  // unplugged at the end if still plugged
};

INSTANTIATE_TYPED_TEST_SUITE_P(LibusbContract, BackendContract, LibusbRig);

}  // namespace
}  // namespace Zarel::Testing
