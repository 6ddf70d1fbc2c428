// Hot-plug as Windows drives it: the simulated bus holds the devices, and the test
// sends the notification window the WM_DEVICECHANGE messages that the system would.
// In WindowsHotPlug nothing is announced unless the test sends it; the last test shows
// the library announcing the simulated bus's plugs itself.

#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/exceptions.hpp"
#include "support/sim_fixture.hpp"
#include "usbio/sim/sim_access.hpp"
#include "usbio/sim/sim_bus_state.hpp"
#include "windows/device_change.hpp"
#include "windows/thread_names.hpp"

#include <thread>
#include <utility>

namespace Zarel::Testing {
namespace {

using namespace Zarel::platform;
using Zarel::Testing::FindNotificationWindow;
using Zarel::Testing::SendDeviceInterfaceChange;
using Zarel::Testing::ThreadsNamed;

class WindowsHotPlug : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        // An earlier test's hot-plug thread ends within a few wait cycles.
        ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(L"PnP Notifications") == 0; }));
        if (!announcing) SilenceTheBus();
    }
    void TearDown() override {
        if (silenced_) {
            auto& state = Sim::LibraryAccess::State(bus());
            std::lock_guard lock(state.mutex);
            state.backendListener = std::move(silenced_);
        }
        SimBusTest::TearDown();
    }

    // The simulated backend's announcements play the system's part; without them only
    // the messages that a test sends reach the window.
    void SilenceTheBus() {
        ActiveUsbBackend();  // the backend subscribes to the bus when it starts
        auto& state = Sim::LibraryAccess::State(bus());
        std::lock_guard lock(state.mutex);
        silenced_ = std::exchange(state.backendListener, nullptr);
    }

    // Records the manager's events, and on which thread the hot-plug ones came.
    void Record(OrvoUsb& manager) {
        manager.DeviceConnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) {
            events.Add("connected:" + std::to_string(e.Device->Id));
        });
        manager.DeviceDisconnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) {
            events.Add("disconnected:" + std::to_string(e.Device->Id));
        });
        manager.PnPDeviceAttached.Add([this](OrvoUsb& m, EventArgs&) {
            if (std::this_thread::get_id() == testThread) events.Add("on the test thread");
            events.Add("attached:" + std::to_string(m.AttachedDevicesCount()));
        });
        manager.PnPDeviceDetached.Add([this](OrvoUsb& m, EventArgs&) {
            events.Add("detached:" + std::to_string(m.AttachedDevicesCount()));
        });
    }

    Recorder events;
    const std::thread::id testThread = std::this_thread::get_id();
    bool announcing = false;

private:
    std::shared_ptr<const usbio::DeviceChangeListener> silenced_;
};

class WindowsHotPlugAnnounced : public WindowsHotPlug {
protected:
    WindowsHotPlugAnnounced() { announcing = true; }
};

TEST_F(WindowsHotPlug, AnArrivalMessageBringsAPassThatConnectsEveryNewDevice) {
    OrvoUsb manager;
    Record(manager);
    manager.Start();
    EXPECT_EQ(ThreadsNamed(L"PnP Notifications"), 1);

    for (int i = 0; i < 3; ++i) bus().Plug();
    ASSERT_TRUE(SendDeviceInterfaceChange(DBT_DEVICEARRIVAL));
    ASSERT_TRUE(events.WaitFor("attached:3"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "connected:2", "connected:3", "attached:3"}));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 3);
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(L"Read") == 3; })) << "one named reading thread per device";
}

TEST_F(WindowsHotPlug, ARemovalMessageBringsAPassThatCountsTheDeviceNoMore) {
    auto device = bus().Plug();
    OrvoUsb manager;
    Record(manager);
    manager.Start();
    ASSERT_EQ(manager.AttachedDevicesCount(), 1);

    // The connection notices the removal by itself; the pass follows the message.
    bus().Unplug(device, UsbioStatusCode::DeviceGone);
    ASSERT_TRUE(events.WaitFor("disconnected:1"));
    EXPECT_EQ(manager.AttachedDevicesCount(), 1) << "no pass yet";
    ASSERT_TRUE(SendDeviceInterfaceChange(DBT_DEVICEREMOVECOMPLETE));
    ASSERT_TRUE(events.WaitFor("detached:0"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "disconnected:1", "detached:0"}));
}

TEST_F(WindowsHotPlug, OtherDeviceChangesBringNothing) {
    OrvoUsb manager;
    Record(manager);
    manager.Start();
    bus().Plug();
    for (const WPARAM code : {DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED, DBT_DEVICEREMOVEPENDING,
                              DBT_DEVICETYPESPECIFIC, DBT_CUSTOMEVENT})
        ASSERT_TRUE(SendDeviceInterfaceChange(code));
    EXPECT_EQ(SendMessageW(FindNotificationWindow(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0), 0);

    // Two arrivals, one after the other's event: a wrongly set removal signal would
    // have been taken, and reported, in between.
    ASSERT_TRUE(SendDeviceInterfaceChange(DBT_DEVICEARRIVAL));
    ASSERT_TRUE(events.WaitFor("attached:1"));
    ASSERT_TRUE(SendDeviceInterfaceChange(DBT_DEVICEARRIVAL));
    ASSERT_TRUE(events.WaitForSize(3));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "attached:1", "attached:1"}));
}

TEST_F(WindowsHotPlug, ASecondManagerThrowsAndTheFirstKeepsTheWindow) {
    OrvoUsb first;
    Record(first);
    first.Start();
    const HWND window = FindNotificationWindow();
    ASSERT_NE(window, nullptr);
    {
        OrvoUsb second;
        EXPECT_TRUE(ThrowsOrvoUsbException([&] { second.Start(); }, "CPnPNotificator.EnableDeviceNotifcation failed."));
    }
    EXPECT_EQ(FindNotificationWindow(), window);
    bus().Plug();
    ASSERT_TRUE(SendDeviceInterfaceChange(window, DBT_DEVICEARRIVAL, OrvoDeviceInterfaceGuid, L""));
    EXPECT_TRUE(events.WaitFor("attached:1"));
}

TEST_F(WindowsHotPlug, DisposeTakesTheWindowAwayAndStartBringsANewOne) {
    OrvoUsb manager;
    Record(manager);
    manager.Start();
    ASSERT_NE(FindNotificationWindow(), nullptr);
    manager.Dispose();
    EXPECT_EQ(FindNotificationWindow(), nullptr) << "Dispose waits for the window to go";
    EXPECT_FALSE(SendDeviceInterfaceChange(DBT_DEVICEARRIVAL)) << "no one left to tell";
    ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(L"PnP Notifications") == 0; }));

    bus().Plug();
    manager.Start();  // its own pass connects the device
    ASSERT_TRUE(SendDeviceInterfaceChange(DBT_DEVICEARRIVAL));
    ASSERT_TRUE(events.WaitFor("attached:1"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "attached:1"}));
}

// ORVO_USB_BACKEND=sim on Windows: the library sends the notification window the
// WM_DEVICECHANGE of each plug and unplug itself, as the system does for real devices.
TEST_F(WindowsHotPlugAnnounced, TheSimulatedBusIsFollowedWithoutAMessageByHand) {
    OrvoUsb manager;
    Record(manager);
    manager.Start();
    auto device = bus().Plug();
    ASSERT_TRUE(events.WaitFor("attached:1"));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);
    bus().Unplug(device);
    ASSERT_TRUE(events.WaitFor("detached:0"));
    ASSERT_TRUE(events.WaitFor("disconnected:1"));  // the reading thread's, in any order with the pass
    EXPECT_EQ(events.Size(), 4u);
}

}  // namespace
}  // namespace Zarel::Testing
