// Dispose called from a handler while a hot-plug handler on the hot-plug thread waits for
// that very handler's thread: Dispose must not wait for the hot-plug handler, or the two
// wait for each other for ever.

#include <zarel/orvo_usb.hpp>

#include "support/sim_fixture.hpp"

#include <atomic>

namespace Zarel::Testing {
namespace {

class DisposePromisesTest : public SimBusTest {};

TEST_F(DisposePromisesTest, DisposeFromAHandlerDoesNotWaitForAHotPlugHandlerThatWaitsForIt) {
    auto streaming = bus().Plug({0x16D0, 0x0F1E, "streaming"});
    OrvoUsb manager;
    std::atomic<bool> hotPlugEntered{false}, disposeReturned{false}, hotPlugSawIt{false};
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        hotPlugEntered = true;
        // As a synchronous Invoke to the reading thread's host would: waits for what the
        // line handler does once Dispose has returned.
        hotPlugSawIt = WaitUntil([&] { return disposeReturned.load(); });
    });
    manager.LineReceived.Add([&](OrvoUsb& sender, DataReceivedEventArgs&) {
        sender.Dispose();
        disposeReturned = true;
    });
    manager.Start();
    bus().Plug({0x16D0, 0x0F1E, "plugged"});
    ASSERT_TRUE(WaitUntil([&] { return hotPlugEntered.load(); }));
    streaming->QueueChunk("DISPOSE\r");
    EXPECT_TRUE(WaitUntil([&] { return disposeReturned.load(); }))
        << "Dispose from the line handler waited for the hot-plug handler";
    EXPECT_TRUE(WaitUntil([&] { return hotPlugSawIt.load(); }));
    for (auto& device : manager.GetConnectedDevices()) device->Close();
}

}  // namespace
}  // namespace Zarel::Testing
