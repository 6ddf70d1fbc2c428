// The device-change broadcaster of the platform stand-in, and the notificator's
// registrations as the broadcasts show them.

#include "platform/device_change.hpp"
#include "pnp/pnp_notificator.hpp"
#include "pnp_test_support.hpp"

#include <gtest/gtest.h>

namespace Zarel {
namespace {

using namespace Zarel::Testing;
using platform::AnnounceDeviceChange;
using platform::DeviceChange;

// Checks AnnounceDeviceChange first against a window on the test's own thread, then against a
// running CPnPNotificator. In the first group a broadcast waits until Pump lets the thread run
// ForwardingProcedure, which finds the RecordingHandler in the window's user data. In the second
// group the window has a thread of its own, so tests wait with WaitForCalls or drain with Flush
// before they count calls. Each handler is declared before the window or notificator that reports
// to it, so it is destroyed later.
const HINSTANCE executable = GetModuleHandleW(nullptr);
const std::string devicePath = "\\\\?\\sim#vid_16d0&pid_0f1e#1";
// Widening char by char is exact here because the path is plain ASCII.
const std::wstring wideDevicePath(devicePath.begin(), devicePath.end());

// A window of a plain class on the calling thread, whose procedure hands device
// changes to a handler.
LRESULT ForwardingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        // The user data is zero until the constructor stores the handler, after CreateWindowExW
        // has returned, so a null pointer is skipped.
        if (auto* handler = reinterpret_cast<RecordingHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
            handler->HandlePnPMessage(message, wParam, lParam);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Owns a window class and its one window. The class name is fixed, so two instances must not
// overlap, and each must be destroyed on the thread that made it, because DestroyWindow works only
// there. The handler is kept as a bare address and has to outlive the window.
class ForwardingWindow {
public:
    explicit ForwardingWindow(RecordingHandler& handler) {
        WNDCLASSEXW description{};
        description.cbSize = sizeof(description);
        description.lpfnWndProc = &ForwardingProcedure;
        description.hInstance = executable;
        description.lpszClassName = L"OrvoForwardingWindow";
        RegisterClassExW(&description);
        window_ = CreateWindowExW(0, L"OrvoForwardingWindow", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, executable,
                                  nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&handler));
    }
    ~ForwardingWindow() {
        // The window goes first: a class cannot be unregistered while one of its windows exists.
        DestroyWindow(window_);
        UnregisterClassW(L"OrvoForwardingWindow", executable);
    }
    ForwardingWindow(const ForwardingWindow&) = delete;
    ForwardingWindow& operator=(const ForwardingWindow&) = delete;

    HWND Get() const { return window_; }

    // Runs what was sent to the window, then returns.
    void Pump() {
        // The posted message gives GetMessageW something to return, so Pump does not block when
        // nothing was sent. GetMessageW runs the waiting sent messages before it hands back the
        // posted one, so one fetch covers several broadcasts.
        PostMessageW(window_, WM_APP, 0, 0);
        MSG msg{};
        GetMessageW(&msg, window_, 0, 0);
        DispatchMessageW(&msg);
    }

private:
    HWND window_ = nullptr;
};

DEV_BROADCAST_DEVICEINTERFACE_W InterfaceFilter(const Guid& interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return filter;
}

TEST(DeviceChangeBroadcast, IsQueuedToTheWindowsThreadAndCarriesTheDevice) {
    RecordingHandler handler;
    ForwardingWindow window(handler);
    auto filter = InterfaceFilter(OrvoDeviceInterfaceGuid);
    HDEVNOTIFY registration = RegisterDeviceNotificationW(window.Get(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(registration, nullptr);

    // The window's thread is this one: the broadcast must not run the procedure itself.
    AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);
    AnnounceDeviceChange(DeviceChange::Removal, OrvoDeviceInterfaceGuid, devicePath);
    EXPECT_TRUE(handler.Calls().empty());

    window.Pump();
    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 2u);
    // Same order as the announcements above; delivery must keep it.
    const WPARAM expectedCodes[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].uMsg, WM_DEVICECHANGE);
        EXPECT_EQ(calls[i].wParam, expectedCodes[i]);
        ASSERT_TRUE(calls[i].deviceInterface);
        EXPECT_EQ(calls[i].interfaceClass, OrvoDeviceInterfaceGuid);
        EXPECT_EQ(calls[i].name, wideDevicePath);
        // The path has 27 characters, so 28 wide characters with the terminator must fit behind
        // the fixed fields. A larger size is accepted, as the structure may be padded.
        EXPECT_GE(calls[i].size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                     (wideDevicePath.size() + 1) * sizeof(wchar_t));
    }
    EXPECT_NE(UnregisterDeviceNotification(registration), 0);
    EXPECT_EQ(UnregisterDeviceNotification(registration), 0) << "already gone";
}

TEST(DeviceChangeBroadcast, ReachesOnlyTheRegistrationsOfItsClass) {
    RecordingHandler handler;
    ForwardingWindow window(handler);
    auto orvo = InterfaceFilter(OrvoDeviceInterfaceGuid);
    auto other = InterfaceFilter(otherInterfaceGuid);
    HDEVNOTIFY forOrvo = RegisterDeviceNotificationW(window.Get(), &orvo, DEVICE_NOTIFY_WINDOW_HANDLE);
    // The flag makes the registration ignore the filter's class. DEVICE_NOTIFY_WINDOW_HANDLE is
    // zero, so the recipient is still a window without naming it here.
    HDEVNOTIFY forAll = RegisterDeviceNotificationW(window.Get(), &other, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    ASSERT_NE(forOrvo, nullptr);
    ASSERT_NE(forAll, nullptr);

    AnnounceDeviceChange(DeviceChange::Arrival, otherInterfaceGuid, devicePath);  // the all-classes one only
    // Dropped before the Orvo announcement, which this registration would receive too, making
    // three messages instead of two.
    UnregisterDeviceNotification(forAll);
    AnnounceDeviceChange(DeviceChange::Arrival, otherInterfaceGuid, devicePath);  // nobody
    AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);  // the Orvo one
    UnregisterDeviceNotification(forOrvo);
    AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);  // nobody
    // Both registrations are gone by now, yet the two messages queued while they existed are still
    // delivered.
    window.Pump();

    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].interfaceClass, otherInterfaceGuid);
    EXPECT_EQ(calls[1].interfaceClass, OrvoDeviceInterfaceGuid);
}

// Each call below differs from a valid one in a single argument, so each refusal has one cause.
TEST(DeviceChangeBroadcast, RegistrationRefusesWhatIsNotModelled) {
    RecordingHandler handler;
    ForwardingWindow window(handler);
    auto good = InterfaceFilter(OrvoDeviceInterfaceGuid);
    auto volume = good;
    volume.dbcc_devicetype = DBT_DEVTYP_VOLUME;
    auto shortFilter = good;
    // Covers the common header only, which leaves the class GUID outside the stated size.
    shortFilter.dbcc_size = sizeof(DEV_BROADCAST_HDR);
    constexpr DWORD serviceHandle = 1;

    EXPECT_EQ(RegisterDeviceNotificationW(window.Get(), &volume, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(RegisterDeviceNotificationW(window.Get(), &shortFilter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(RegisterDeviceNotificationW(window.Get(), &good, serviceHandle), nullptr);
    EXPECT_EQ(RegisterDeviceNotificationW(nullptr, &good, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(RegisterDeviceNotificationW(window.Get(), nullptr, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
}

// --- The notificator's registrations ---

TEST(PnPNotificatorRegistrations, TheSameClassTwiceIsTwoRegistrationsAndOneDisableDropsBoth) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));

    AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);
    // One announcement, two calls: each registration gets its own message.
    ASSERT_TRUE(handler.WaitForCalls(2));

    EXPECT_TRUE(notificator.DisableDeviceNotifications(OrvoDeviceInterfaceGuid));
    AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);
    // Without draining the window thread, an unchanged count could just mean that a message was
    // still on its way.
    Flush(NotificationWindow());
    EXPECT_EQ(handler.Calls().size(), 2u);
    EXPECT_TRUE(notificator.DisableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "none left";
}

TEST(PnPNotificatorRegistrations, DisablingAnotherClassLeavesTheRegistrationsAlone) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    EXPECT_TRUE(notificator.DisableDeviceNotifications(otherInterfaceGuid));

    AnnounceDeviceChange(DeviceChange::Removal, OrvoDeviceInterfaceGuid, devicePath);
    ASSERT_TRUE(handler.WaitForCalls(1));
    const auto call = handler.Calls().front();
    EXPECT_EQ(call.uMsg, WM_DEVICECHANGE);
    EXPECT_EQ(call.wParam, DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(call.name, wideDevicePath);
    EXPECT_NE(call.thread, std::this_thread::get_id());
}

TEST(PnPNotificatorRegistrations, ASecondNotificatorGetsNoWindowAndTheFirstKeepsReceiving) {
    RecordingHandler firstHandler;
    RecordingHandler secondHandler;
    CPnPNotificator first;
    ASSERT_TRUE(first.Initialize(executable, &firstHandler));
    ASSERT_TRUE(first.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    {
        CPnPNotificator second;
        EXPECT_TRUE(second.Initialize(executable, &secondHandler));
        // Initialize succeeded, but the first notificator holds the window class, so there is no
        // window to register.
        EXPECT_FALSE(second.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
        AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);
        ASSERT_TRUE(firstHandler.WaitForCalls(1));
    }
    EXPECT_TRUE(NotificationClassRegistered()) << "the second one must not release the first one's class";
    AnnounceDeviceChange(DeviceChange::Arrival, OrvoDeviceInterfaceGuid, devicePath);
    // The count runs on from the earlier call, so two means one new message.
    ASSERT_TRUE(firstHandler.WaitForCalls(2));
    EXPECT_TRUE(secondHandler.Calls().empty());

    // Only one notificator can hold the class, so the first has to let go before the third can get
    // a window.
    ASSERT_TRUE(first.Shutdown());
    CPnPNotificator third;
    ASSERT_TRUE(third.Initialize(executable, &secondHandler));
    EXPECT_TRUE(third.EnableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "the class is free again";
}

}  // namespace
}  // namespace Zarel
