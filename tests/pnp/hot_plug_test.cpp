// End to end: virtual devices on the simulated bus reach a running notificator, and
// its PnPHandler turns them into the attach and detach signals.

#include "pnp/pnp_handler.hpp"
#include "pnp/pnp_notificator.hpp"
#include "pnp_test_support.hpp"
#include "usbio/backend.hpp"

#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include <gtest/gtest.h>

namespace Zarel {
namespace {

using namespace Zarel::Testing;

class HotPlug : public testing::Test {
protected:
    static void SetUpTestSuite() {
        SelectUsbBackend(UsbBackendKind::Simulated);
        usbio::ActiveBackend();  // the backend hands its plug notices to the broadcaster
    }
    void TearDown() override { Sim::SimulatedBus::Instance().Reset(); }

    Sim::SimulatedBus& bus = Sim::SimulatedBus::Instance();
};

TEST_F(HotPlug, PluggingAndUnpluggingSetTheSignals) {
    PnPHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(GetModuleHandleW(nullptr), &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));

    auto device = bus.Plug();
    EXPECT_EQ(WaitForSingleObject(handler.GetAttachEvent(), static_cast<DWORD>(kDeadline.count())), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handler.GetDetachEvent(), 0), WAIT_TIMEOUT);

    bus.Unplug(device);
    EXPECT_EQ(WaitForSingleObject(handler.GetDetachEvent(), static_cast<DWORD>(kDeadline.count())), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handler.GetAttachEvent(), 0), WAIT_TIMEOUT);
}

TEST_F(HotPlug, ANotificatorForAnotherClassSeesNothingOfTheTimingDevices) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(GetModuleHandleW(nullptr), &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(otherInterfaceGuid));

    auto timingDevice = bus.Plug();
    bus.Unplug(timingDevice);
    // A device of the other class comes last: once it is seen, the earlier ones would have been.
    Sim::VirtualDeviceOptions otherClass;
    otherClass.InterfaceClass = otherInterfaceGuid;
    auto otherDevice = bus.Plug(otherClass);
    ASSERT_TRUE(handler.WaitForCalls(1));
    Flush(NotificationWindow());

    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].wParam, DBT_DEVICEARRIVAL);
    EXPECT_EQ(calls[0].interfaceClass, otherInterfaceGuid);
    EXPECT_EQ(calls[0].name, std::wstring(otherDevice->Path().begin(), otherDevice->Path().end()));
}

}  // namespace
}  // namespace Zarel
