// Failure paths of the notificator and the handler, reached through the stand-in's
// fault seam.

#include "platform/device_change.hpp"
#include "platform/posix/faults.hpp"
#include "pnp/pnp_handler.hpp"
#include "pnp/pnp_notificator.hpp"
#include "pnp_test_support.hpp"

#include <gtest/gtest.h>

namespace Zarel {
namespace {

using namespace Zarel::Testing;
using platform::posix::Fault;
using platform::posix::FailNext;

// Arms a failure with FailNext just before the call that should meet it, then checks what
// CPnPNotificator or PnPHandler returns and which state is left behind. A missing start-up event
// or thread makes Initialize return false, yet the notificator counts as initialized until
// Shutdown. A missing window goes unreported by Initialize and shows up in
// EnableDeviceNotifications instead.
const HINSTANCE executable = GetModuleHandleW(nullptr);

class PnPFaults : public testing::Test {
protected:
    // Runs even after a failed ASSERT, so a fault that was armed but not used up cannot hit a
    // later test.
    void TearDown() override { platform::posix::ClearFaults(); }
};

TEST_F(PnPFaults, WithoutAStartupEventInitializeFailsYetShutdownEndsTheThread) {
    // Shutdown often comes before the thread has made its window; it must still end it.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RecordingHandler handler;
        CPnPNotificator notificator;
        // Armed after the handler and notificator are built, so the event creation it hits is the
        // one in Initialize.
        FailNext(Fault::CreateEvent);
        EXPECT_FALSE(notificator.Initialize(executable, &handler));
        EXPECT_FALSE(notificator.Initialize(executable, &handler)) << "initialized all the same";
        ASSERT_TRUE(notificator.Shutdown());
        EXPECT_EQ(NotificationWindow(), nullptr);
        EXPECT_FALSE(NotificationClassRegistered());
    }
}

TEST_F(PnPFaults, WithoutAThreadInitializeFailsUntilShutdown) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    FailNext(Fault::BeginThread);
    EXPECT_FALSE(notificator.Initialize(executable, &handler));
    // The fault is already spent; this refusal comes from the state the first attempt left, which
    // Shutdown clears.
    EXPECT_FALSE(notificator.Initialize(executable, &handler));
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    EXPECT_TRUE(notificator.Shutdown());

    EXPECT_TRUE(notificator.Initialize(executable, &handler));
    EXPECT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
}

TEST_F(PnPFaults, WhenTheWindowCannotBeCreatedTheClassIsReleased) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    FailNext(Fault::CreateWindow);
    EXPECT_TRUE(notificator.Initialize(executable, &handler));
    // Checked without waiting, so the class must be released before Initialize returns.
    EXPECT_FALSE(NotificationClassRegistered());
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    EXPECT_TRUE(notificator.Shutdown());
}

TEST_F(PnPFaults, AFailedRegistrationLeavesNoRecord) {
    RecordingHandler handler;
    CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(executable, &handler));
    FailNext(Fault::RegisterDeviceNotification);
    EXPECT_FALSE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    // The fault hits one registration, so the same call now succeeds.
    EXPECT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));

    platform::AnnounceDeviceChange(platform::DeviceChange::Arrival, OrvoDeviceInterfaceGuid, "sim#1");
    Flush(NotificationWindow());
    EXPECT_EQ(handler.Calls().size(), 1u) << "one registration, one message";
}

struct NullEventCase {
    const char* what;
    int failedEvents;  // the attach event is made first
    bool attachExists;
    bool detachExists;
};

const NullEventCase nullEventCases[] = {
    {"attach event missing", 1, false, true},
    {"both events missing", 2, false, false},
};

TEST_F(PnPFaults, AHandlerSkipsASignalWhoseEventIsMissing) {
    DEV_BROADCAST_HDR header{sizeof(header), DBT_DEVTYP_DEVICEINTERFACE, 0};
    const auto lParam = reinterpret_cast<LPARAM>(&header);
    for (const auto& c : nullEventCases) {
        SCOPED_TRACE(c.what);
        // Armed before construction because the handler makes its events there. One failure takes
        // the attach event and leaves detach; two take both.
        FailNext(Fault::CreateEvent, c.failedEvents);
        PnPHandler handler;
        EXPECT_EQ(handler.GetAttachEvent() != nullptr, c.attachExists);
        EXPECT_EQ(handler.GetDetachEvent() != nullptr, c.detachExists);

        handler.HandlePnPMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, lParam);
        handler.HandlePnPMessage(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, lParam);
        // With both events missing there is nothing to wait on; the two calls above only have to
        // return.
        if (c.detachExists) {
            EXPECT_EQ(WaitForSingleObject(handler.GetDetachEvent(), 0), WAIT_OBJECT_0);
        }
    }
}

}  // namespace
}  // namespace Zarel
