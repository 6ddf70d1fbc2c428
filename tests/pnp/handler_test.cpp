// PnPHandler: which device-change messages set which signal.

#include "pnp/pnp_handler.hpp"
#include "pnp_test_support.hpp"

#include <gtest/gtest.h>

namespace Zarel {
namespace {

using namespace Zarel::Testing;

// Passes hand-made broadcasts straight to HandlePnPMessage, without a window or notificator, and
// reads the outcome by waiting on the handler's two events. A table row gives the message, the
// code and the kind of broadcast, which the parameterized test turns into an lParam, along with
// the signal that must follow. An arrival sets attach and a completed removal sets detach,
// provided the broadcast is a device interface. A successful wait also resets the event, so each
// wait changes what the next one sees.
enum class Broadcast { None, DeviceInterface, Volume };
enum class Signal { None, Attach, Detach };

struct HandlerCase {
    const char* what;
    UINT uMsg;
    WPARAM wParam;
    Broadcast broadcast;
    Signal expected;
};

// The rows with no broadcast pass a zero lParam. The last row expects a signal under WM_NULL: the
// handler goes by code and broadcast and leaves sorting out the message to its caller.
const HandlerCase handlerCases[] = {
    {"arrival", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Broadcast::DeviceInterface, Signal::Attach},
    {"removal complete", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, Broadcast::DeviceInterface, Signal::Detach},
    {"arrival without broadcast", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Broadcast::None, Signal::None},
    {"removal without broadcast", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, Broadcast::None, Signal::None},
    {"arrival of a volume", WM_DEVICECHANGE, DBT_DEVICEARRIVAL, Broadcast::Volume, Signal::None},
    {"removal of a volume", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, Broadcast::Volume, Signal::None},
    {"query remove", WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, Broadcast::DeviceInterface, Signal::None},
    {"remove pending", WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, Broadcast::DeviceInterface, Signal::None},
    {"device nodes changed", WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, Broadcast::None, Signal::None},
    {"arrival under another message", WM_NULL, DBT_DEVICEARRIVAL, Broadcast::DeviceInterface, Signal::Attach},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in HandlerCase's namespace;
// failures then print the row's text instead of raw bytes.
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.what;
}

class HandlerDecisions : public testing::TestWithParam<HandlerCase> {};

TEST_P(HandlerDecisions, SetTheExpectedSignalOnce) {
    const auto& c = GetParam();
    PnPHandler handler;
    DEV_BROADCAST_DEVICEINTERFACE_W broadcast{};
    broadcast.dbcc_size = sizeof(broadcast);
    broadcast.dbcc_devicetype = c.broadcast == Broadcast::Volume ? DBT_DEVTYP_VOLUME : DBT_DEVTYP_DEVICEINTERFACE;
    const LPARAM lParam = c.broadcast == Broadcast::None ? 0 : reinterpret_cast<LPARAM>(&broadcast);

    handler.HandlePnPMessage(c.uMsg, c.wParam, lParam);

    const auto expectOnce = [](HANDLE event, bool set) {
        EXPECT_EQ(WaitForSingleObject(event, 0), set ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the wait consumes the signal";
    };
    // Both events are checked in every row, so an arrival that also set detach would fail.
    expectOnce(handler.GetAttachEvent(), c.expected == Signal::Attach);
    expectOnce(handler.GetDetachEvent(), c.expected == Signal::Detach);
}

INSTANTIATE_TEST_SUITE_P(PnPHandler, HandlerDecisions, testing::ValuesIn(handlerCases),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             // Test names may not contain spaces, so "query remove" becomes
                             // queryremove. Names must stay unique after this.
                             std::erase(name, ' ');
                             return name;
                         });

// An auto-reset event keeps no count, so a waiter cannot tell from it how many devices arrived.
TEST(PnPHandler, ArrivalsBeforeAWaitCollapseIntoOneSignal) {
    PnPHandler handler;
    DEV_BROADCAST_HDR header{sizeof(header), DBT_DEVTYP_DEVICEINTERFACE, 0};
    handler.HandlePnPMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&header));
    handler.HandlePnPMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&header));

    EXPECT_EQ(WaitForSingleObject(handler.GetAttachEvent(), 100), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handler.GetAttachEvent(), 0), WAIT_TIMEOUT);
}

TEST(PnPHandler, OwnsTwoDistinctEventsAndClosesThem) {
    HANDLE attach = nullptr;
    HANDLE detach = nullptr;
    {
        PnPHandler handler;
        attach = handler.GetAttachEvent();
        detach = handler.GetDetachEvent();
        ASSERT_NE(attach, nullptr);
        ASSERT_NE(detach, nullptr);
        EXPECT_NE(attach, detach);
    }
    // The handler's destructor has closed the handles, so waiting on the copied values fails.
    EXPECT_EQ(WaitForSingleObject(attach, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(detach, 0), WAIT_FAILED);
}

}  // namespace
}  // namespace Zarel
