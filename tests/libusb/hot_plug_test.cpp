// The hot-plug road from libusb on: libusb's notice, the backend, the platform's
// device-change broadcast, the notification window and its arrival and removal signals.

// Before GLib's headers (through test_support.hpp): GLib defines TRUE and FALSE as macros.
#include "pnp/pnp_handler.hpp"
#include "pnp/pnp_notificator.hpp"
#include "usbio/backend.hpp"

#include "test_support.hpp"

#include <zarel/guid.hpp>

namespace Zarel::Testing {
namespace {

using namespace Zarel;
using namespace Zarel::platform;
using namespace Zarel::pnp;

constexpr DWORD SignalDeadlineMs = static_cast<DWORD>(kDeadline.count());

class LibusbHotPlugTest : public EmulatedUsbTest {};

TEST_F(LibusbHotPlugTest, PluggingAndUnpluggingATimingDeviceSetTheSignals) {
    ASSERT_EQ(usbio::ActiveBackend().Kind(), UsbBackendKind::Libusb);
    PnPHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(GetModuleHandleW(nullptr), &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));

    EmulatedDevice& device = Plug();
    EXPECT_EQ(WaitForSingleObject(handler.GetAttachEvent(), SignalDeadlineMs), WAIT_OBJECT_0);
    device.Unplug();
    EXPECT_EQ(WaitForSingleObject(handler.GetDetachEvent(), SignalDeadlineMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handler.GetAttachEvent(), 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace Zarel::Testing
