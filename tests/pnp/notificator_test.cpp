// CPnPNotificator: start-up, shut-down, the hidden window and what reaches the handler.

#include "pnp/pnp_notificator.hpp"
#include "pnp_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace Zarel {
namespace {

using namespace Zarel::Testing;

// Takes CPnPNotificator through start, use, stop and restart, and judges it from outside by return
// values, NotificationWindow, NotificationClassRegistered and the calls a RecordingHandler notes.
// Initialize starts a thread that owns the window and its class, EnableDeviceNotifications needs
// that window, and Shutdown ends the thread and permits another Initialize. Initialize can succeed
// without a window, so that failure first shows in EnableDeviceNotifications. Handlers reached by
// plain pointer are declared before the notificator and so outlive it.
const HINSTANCE executable = GetModuleHandleW(nullptr);

TEST(PnPNotificator, InitializeRefusesNullArgumentsAndChangesNothing) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    EXPECT_FALSE(notificator.Initialize(nullptr, &handler));
    EXPECT_FALSE(notificator.Initialize(executable, nullptr));
    // A refused argument leaves the notificator uninitialized, so the valid call below works
    // without a Shutdown in between.
    EXPECT_EQ(NotificationWindow(), nullptr);

    EXPECT_TRUE(notificator.Initialize(executable, &handler));
    EXPECT_NE(NotificationWindow(), nullptr);
    EXPECT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
}

TEST(PnPNotificator, AHandlerGivenSharedLivesAsLongAsTheWindowThread) {
    // The window thread may outlive a shutdown that ran out of time; with its own share
    // of the handler it never calls a freed one.
    auto handler = std::make_shared<RecordingHandler>();
    // Watches the handler's lifetime without adding a share to it.
    const std::weak_ptr<RecordingHandler> watch = handler;
    CPnPNotificator notificator;
    // The cast to a shared pointer of the base type selects sharing; the other tests pass a plain
    // pointer to a local, which the notificator must not own.
    ASSERT_TRUE(notificator.Initialize(executable, std::shared_ptr<CPnPNotifyHandler>(handler)));
    // From here on any remaining share belongs to the notificator or its thread.
    handler.reset();
    EXPECT_FALSE(watch.expired()) << "the window thread holds no share of its handler";
    ASSERT_TRUE(notificator.Shutdown());
    EXPECT_TRUE(watch.expired()) << "the ended thread still holds the handler";
}

TEST(PnPNotificator, SecondInitializeFailsAndStartsNothing) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    const HWND window = NotificationWindow();
    ASSERT_NE(window, nullptr);

    EXPECT_FALSE(notificator.Initialize(executable, &handler));
    // The same handle shows that the running window was neither replaced nor closed by the refused
    // call.
    EXPECT_EQ(NotificationWindow(), window);
    EXPECT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
}

TEST(PnPNotificator, WithoutAWindowInitializeSucceedsButEnableFails) {
    // Someone else holds the class name under the executable's module.
    WNDCLASSEXW taken{};
    taken.cbSize = sizeof(taken);
    taken.lpfnWndProc = &DefWindowProcW;
    taken.hInstance = executable;
    // Must equal the name the notificator registers, or there is no clash to test.
    taken.lpszClassName = L"PnPNotificatorWndCls";
    ASSERT_NE(RegisterClassExW(&taken), 0);

    RecordingHandler handler;
    CPnPNotificator notificator;
    EXPECT_TRUE(notificator.Initialize(executable, &handler));
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    EXPECT_TRUE(notificator.Shutdown());
    EXPECT_EQ(NotificationWindow(), nullptr);

    EXPECT_TRUE(NotificationClassRegistered()) << "the notificator must not drop a class it did not register";
    // Cleans up for later tests in this process, which would otherwise find the name taken.
    EXPECT_NE(UnregisterClassW(L"PnPNotificatorWndCls", executable), 0);
}

TEST(PnPNotificator, EnableNeedsARunningNotificator) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "before Initialize";
    EXPECT_TRUE(notificator.DisableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "nothing to disable";

    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    ASSERT_TRUE(notificator.Shutdown());
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "after Shutdown";
}

TEST(PnPNotificator, ShutdownIsRepeatableAndAllowsARestart) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    EXPECT_TRUE(notificator.Shutdown()) << "never initialized";
    EXPECT_TRUE(notificator.Shutdown());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(notificator.Initialize(executable, &handler));
        EXPECT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
        EXPECT_NE(NotificationWindow(), nullptr);
        EXPECT_TRUE(notificator.Shutdown());
        // Checked right after Shutdown without waiting, so Shutdown may return only once the
        // thread has cleaned up.
        EXPECT_EQ(NotificationWindow(), nullptr);
        EXPECT_FALSE(NotificationClassRegistered());
        EXPECT_TRUE(notificator.Shutdown());
    }
}

TEST(PnPNotificator, DestructionClosesTheWindowAndReleasesTheClass) {
    RecordingHandler handler;
    {
        CPnPNotificator notificator;
        ASSERT_TRUE(notificator.Initialize(executable, &handler));
        ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
        ASSERT_TRUE(NotificationClassRegistered());
    }
    // No Shutdown was called and a registration was still enabled, so the destructor has to do the
    // whole clean-up itself.
    EXPECT_EQ(NotificationWindow(), nullptr);
    EXPECT_FALSE(NotificationClassRegistered());
}

TEST(PnPNotificator, CloseFromAnotherThreadEndsTheWindowThread) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    const HWND window = NotificationWindow();
    ASSERT_NE(window, nullptr);

    // The join makes sure that WM_CLOSE is queued before the wait below starts.
    std::thread([window] { EXPECT_NE(PostMessageW(window, WM_CLOSE, 0, 0), 0); }).join();

    // The thread unregisters the class after it has cleared its window.
    EXPECT_TRUE(WaitUntil([] { return !NotificationClassRegistered(); }));
    EXPECT_EQ(NotificationWindow(), nullptr);
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "no window any more";
    // The state follows Initialize and Shutdown, not the thread, so a closed window still needs a
    // Shutdown before a restart.
    EXPECT_FALSE(notificator.Initialize(executable, &handler)) << "still initialized";
    EXPECT_TRUE(notificator.Shutdown());
}

struct DeviceChangeCase {
    const char* what;
    WPARAM code;
    bool withBroadcast;
};

// All codes must get through, even those PnPHandler ignores, because the choice is the handler's.
// Codes without a broadcast travel with a zero lParam.
const DeviceChangeCase deviceChangeCases[] = {
    {"arrival", DBT_DEVICEARRIVAL, true},
    {"query remove", DBT_DEVICEQUERYREMOVE, true},
    {"query remove failed", DBT_DEVICEQUERYREMOVEFAILED, true},
    {"remove pending", DBT_DEVICEREMOVEPENDING, true},
    {"remove complete", DBT_DEVICEREMOVECOMPLETE, true},
    {"type specific", DBT_DEVICETYPESPECIFIC, true},
    {"custom event", DBT_CUSTOMEVENT, true},
    {"device nodes changed", DBT_DEVNODES_CHANGED, false},
    {"query change config", DBT_QUERYCHANGECONFIG, false},
    {"config changed", DBT_CONFIGCHANGED, false},
    {"config change canceled", DBT_CONFIGCHANGECANCELED, false},
};

TEST(PnPNotificator, EveryDeviceChangeReachesTheHandlerOnTheWindowThread) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    const HWND window = NotificationWindow();
    ASSERT_NE(window, nullptr);

    DEV_BROADCAST_DEVICEINTERFACE_W broadcast{};
    broadcast.dbcc_size = sizeof(broadcast);
    broadcast.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    const auto broadcastAddress = reinterpret_cast<LPARAM>(&broadcast);
    for (const auto& c : deviceChangeCases) {
        SCOPED_TRACE(c.what);
        const LPARAM lParam = c.withBroadcast ? broadcastAddress : 0;
        const std::size_t before = handler.Calls().size();
        // SendMessageW returns only after the window thread has processed the message, so the call
        // is already recorded and the local broadcast stays valid throughout.
        EXPECT_EQ(SendMessageW(window, WM_DEVICECHANGE, c.code, lParam), 0);
        const auto calls = handler.Calls();
        // Stops here before back() can show an older call, and catches a message passed on twice.
        ASSERT_EQ(calls.size(), before + 1);
        // The literal pins the numeric value of WM_DEVICECHANGE.
        EXPECT_EQ(calls.back().uMsg, 0x0219u);
        EXPECT_EQ(calls.back().wParam, c.code);
        EXPECT_EQ(calls.back().lParam, lParam) << "the full pointer-width lParam";
        EXPECT_NE(calls.back().thread, std::this_thread::get_id());
    }
}

}  // namespace
}  // namespace Zarel
