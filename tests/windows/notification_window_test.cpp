// The notification window against the system's own window manager: what kind of
// window it is, whose class it registers, how its thread ends, and its registrations.

#include "pnp/pnp_notificator.hpp"
#include "pnp_test_support.hpp"
#include "windows/device_change.hpp"
#include "windows/thread_names.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace Zarel {
namespace {

using namespace Zarel::Testing;
using pnp::CPnPNotificator;

// Windows keys a window class by name and module together, so the tests must use the same module
// handle that they pass to Initialize.
const HINSTANCE executable = GetModuleHandleW(nullptr);
constexpr wchar_t className[] = L"PnPNotificatorWndCls";

// Describes a class with the notificator's own name and module, so that registering it collides
// with the notificator's class while that one exists. Under another module the same name could be
// registered without any conflict.
WNDCLASSEXW ClassOfOurOwn() {
    WNDCLASSEXW description{};
    description.cbSize = sizeof(description);
    description.lpfnWndProc = &DefWindowProcW;
    description.hInstance = executable;
    description.lpszClassName = className;
    return description;
}

// The window's thread, opened so that its end can be awaited.
platform::UniqueHandle WindowThread(HWND window) {
    // The id is 0 once the window has gone, which gives an empty handle for the caller's
    // ASSERT_TRUE to catch. Tests therefore call this before they end the window; the open handle
    // then stays valid after the thread has ended.
    const DWORD id = GetWindowThreadProcessId(window, nullptr);
    return platform::UniqueHandle(id != 0 ? OpenThread(SYNCHRONIZE, FALSE, id) : nullptr);
}

// Gives each test a running notificator and its window. The handler is declared before the
// notificator that holds its address, so it is destroyed after it; keep that order.
class NotificationWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(notificator.Initialize(executable, &handler));
        window = FindNotificationWindow();
        ASSERT_NE(window, nullptr);
    }
    RecordingHandler handler;
    CPnPNotificator notificator;
    HWND window = nullptr;
};

TEST_F(NotificationWindow, IsAHiddenTopLevelWindowOfItsOwnThread) {
    EXPECT_FALSE(IsWindowVisible(window));
    // Top-level, not message-only: a message-only window gets no broadcasts.
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, static_cast<DWORD>(WS_OVERLAPPEDWINDOW));
    EXPECT_EQ(style & WS_VISIBLE, 0u);
    // The system adds WS_EX_WINDOWEDGE by itself to a window with such a frame, so that bit is
    // left out of the comparison.
    EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);

    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(window, &process);
    EXPECT_EQ(process, GetCurrentProcessId());
    EXPECT_NE(thread, GetCurrentThreadId());
    EXPECT_EQ(ThreadDescription(thread), L"") << "the window thread is a plain thread without a name";

    // The object is kept in the window's pointer-sized user data.
    EXPECT_NE(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
    EXPECT_EQ(reinterpret_cast<HINSTANCE>(GetClassLongPtrW(window, GCLP_HMODULE)), executable);
}

TEST_F(NotificationWindow, HoldsItsClassUnderTheExecutablesModuleUntilItEnds) {
    // A second registration of the class name under the same module fails.
    const WNDCLASSEXW ours = ClassOfOurOwn();
    EXPECT_EQ(RegisterClassExW(&ours), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    // While the window exists its class cannot go.
    EXPECT_EQ(UnregisterClassW(className, executable), 0);

    // The class can be unregistered only after its window is destroyed, so the name becomes free
    // through Shutdown and not before.
    ASSERT_TRUE(notificator.Shutdown());
    EXPECT_EQ(FindNotificationWindow(), nullptr);
    EXPECT_FALSE(NotificationClassRegistered());
    ASSERT_NE(RegisterClassExW(&ours), 0) << "the name is free again";
    // Our own registration has to go again, or the next test's notificator in this process would
    // find the name taken.
    EXPECT_NE(UnregisterClassW(className, executable), 0);
}

TEST_F(NotificationWindow, ASecondNotificatorGetsNoWindowAndTheFirstGoesOn) {
    RecordingHandler secondHandler;
    {
        CPnPNotificator second;
        // Initialize succeeds even for the notificator that gets no window; the failure shows only
        // when it is asked to enable notifications. The inner block also runs its destructor
        // before the first one is checked again.
        EXPECT_TRUE(second.Initialize(executable, &secondHandler));
        EXPECT_FALSE(second.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
        EXPECT_TRUE(second.Shutdown());
    }
    EXPECT_EQ(FindNotificationWindow(), window);
    EXPECT_TRUE(NotificationClassRegistered()) << "the second one must not drop the first one's class";
    // The send returns only after the window procedure has handled the message, so the calls can
    // be read at once without waiting.
    ASSERT_TRUE(SendDeviceInterfaceChange(window, DBT_DEVICEARRIVAL, OrvoDeviceInterfaceGuid, L"\\\\?\\USB#X"));
    ASSERT_EQ(handler.Calls().size(), 1u);
    EXPECT_EQ(handler.Calls()[0].name, L"\\\\?\\USB#X");
    EXPECT_TRUE(secondHandler.Calls().empty());
}

TEST_F(NotificationWindow, CloseFromAnotherThreadEndsItsThreadAndFreesTheClass) {
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    // Taken while the window still exists, because afterwards there is no window to ask for its
    // thread.
    const platform::UniqueHandle thread = WindowThread(window);
    ASSERT_TRUE(thread);

    // A window can be destroyed only by the thread that created it, so another thread can merely
    // post WM_CLOSE. Posting just queues the message: the join proves that it was queued, and the
    // wait on the thread handle below proves that it was acted on.
    std::thread([this] { EXPECT_NE(PostMessageW(window, WM_CLOSE, 0, 0), 0); }).join();

    EXPECT_EQ(WaitForSingleObject(thread.get(), static_cast<DWORD>(kDeadline.count())), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(NotificationClassRegistered());
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "no window any more";
    EXPECT_TRUE(notificator.Shutdown()) << "the thread has ended already";
}

TEST_F(NotificationWindow, ShutdownReturnsOnceItsThreadHasEnded) {
    const platform::UniqueHandle thread = WindowThread(window);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(notificator.Shutdown());
    // A timeout of 0 polls without waiting, so this passes only if the thread had already ended
    // when Shutdown returned.
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
}

TEST_F(NotificationWindow, RegistrationsAreRealAndDroppedPerClass) {
    // The system hands out a notification handle per registration and takes each back.
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    // The same class is registered twice and another class once. Disabling a class with nothing
    // left to drop still counts as success, and the other class is disabled by a call of its own.
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(otherInterfaceGuid));
    EXPECT_TRUE(notificator.DisableDeviceNotifications(OrvoDeviceInterfaceGuid));
    EXPECT_TRUE(notificator.DisableDeviceNotifications(OrvoDeviceInterfaceGuid)) << "none left for it";
    EXPECT_TRUE(notificator.DisableDeviceNotifications(otherInterfaceGuid));

    // The window registered again for itself, the same way, works too.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // Guid and the structure's GUID are separate types with the same bytes, hence the copy by
    // memory instead of an assignment.
    std::memcpy(static_cast<void*>(&filter.dbcc_classguid), &OrvoDeviceInterfaceGuid, sizeof(Guid));
    const HDEVNOTIFY registration = platform::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(registration, nullptr);
    EXPECT_NE(platform::UnregisterDeviceNotification(registration), 0);
}

TEST_F(NotificationWindow, PassesTheBroadcastOnIntactAndAnswersZero) {
    // This test enables no notifications: the message is sent straight to the window, so the
    // system's filtering by registered class plays no part.
    ASSERT_TRUE(SendDeviceInterfaceChange(window, DBT_DEVICEREMOVECOMPLETE, otherInterfaceGuid,
                                          L"\\\\?\\USB#VID_16D0&PID_0F1E#1#{guid}"));
    const auto calls = handler.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].uMsg, static_cast<UINT>(WM_DEVICECHANGE));
    EXPECT_EQ(calls[0].wParam, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_TRUE(calls[0].deviceInterface);
    EXPECT_EQ(calls[0].interfaceClass, otherInterfaceGuid);
    EXPECT_EQ(calls[0].name, L"\\\\?\\USB#VID_16D0&PID_0F1E#1#{guid}");
    // The handler runs on the window's thread although the test thread sent the message, so
    // whatever a handler touches must allow for that.
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace Zarel
