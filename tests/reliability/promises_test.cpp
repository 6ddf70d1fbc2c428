// Promises of the manager, the hot-plug thread, the notificator and the reading loop
// that no other test would notice being broken: each test here fails when the one
// thing it guards is taken out.

#include <zarel/orvo_usb.hpp>
#include <zarel/synchronize_invoke.hpp>

#include "support/sim_fixture.hpp"
#include "usbio/sim/sim_access.hpp"
#include "usbio/sim/sim_bus_state.hpp"
#include "usbio/sim/sim_device_state.hpp"

#ifndef _WIN32
#include "platform/posix/stand_in_state.hpp"
#include "pnp/pnp_handler.hpp"
#include "pnp/pnp_notificator.hpp"
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;

// The kernel's ids of this process's hot-plug threads (Linux keeps 15 bytes of a name).
std::set<std::string> HotPlugThreads() {
    std::set<std::string> ids;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == std::string("PnP Notifications").substr(0, 15))
            ids.insert(task.path().filename().string());
    }
    return ids;
}

bool ThreadNamesVisible() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

class PromisesTest : public SimBusTest {
protected:
    static Sim::LibraryAccess::BusState& BusState() { return Sim::LibraryAccess::State(bus()); }
};

TEST_F(PromisesTest, APassReleasesItsDeviceListSnapshot) {
    bus().Plug();
    bus().Plug();
    Recorder events;
    OrvoUsb manager;
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) { events.Add("attached"); });
    manager.Start();
    EXPECT_EQ(manager.ConnectedDevicesCount(), 2);
    EXPECT_EQ(BusState().liveDeviceLists.load(), 0) << "after the pass of Start";
    bus().Plug();
    ASSERT_TRUE(events.WaitFor("attached"));
    EXPECT_EQ(BusState().liveDeviceLists.load(), 0) << "after a pass of the hot-plug thread";
    for (const auto& connection : manager.GetConnectedDevices()) connection->Close();
}

// A handler that reads the connected list through the synchronization target runs on
// the target's thread while the reading thread waits in Invoke: had the library kept its
// lock over the raise, the two would wait for each other for ever.
TEST_F(PromisesTest, DeviceDisconnectedIsRaisedWithNoLibraryLockHeld) {
    SynchronizationQueue queue;
    std::thread pump([&] {
        queue.SetOwnerThread(std::this_thread::get_id());
        queue.RunUntilStopped();
    });
    auto device = bus().Plug();
    {
        OrvoUsb manager(&queue);
        std::atomic<int> listedInHandler{-1};
        Recorder events;
        manager.DeviceDisconnected.Add([&](OrvoUsb& sender, DeviceChangedEventArgs&) {
            listedInHandler = static_cast<int>(sender.GetConnectedDevices().size());
            events.Add("disconnected");
        });
        manager.Start();
        ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
        bus().Unplug(device);
        if (!events.WaitFor("disconnected")) {
            // Both threads wait for each other: nothing can be cleaned up.
            std::fprintf(stderr, "DeviceDisconnected's handler never returned: a lock was held over the raise\n");
            std::fflush(stderr);
            std::_Exit(1);
        }
        EXPECT_EQ(listedInHandler.load(), 0);
    }
    queue.Stop();
    pump.join();
}

TEST_F(PromisesTest, TheHotPlugThreadSurvivesAFailedPassAndAThrowingHandler) {
    Recorder events;
    OrvoUsb manager;
    std::atomic<int> attachedCalls{0};
    manager.DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) { events.Add("connected"); });
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        if (attachedCalls++ == 0) throw std::runtime_error("host handler");
        events.Add("attached");
    });
    manager.Start();

    bus().FailNextDeviceList(1);
    bus().Plug();  // the hot-plug thread's pass cannot take its snapshot
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard lock(BusState().mutex);
        return BusState().failDeviceLists == 0;
    }));
    bus().Plug();  // followed: both devices connected, and the attached handler throws
    ASSERT_TRUE(WaitUntil([&] { return attachedCalls.load() == 1; }));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 2);
    bus().Plug();  // still followed
    EXPECT_TRUE(events.WaitFor("attached"));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 3);
    for (const auto& connection : manager.GetConnectedDevices()) connection->Close();
}

TEST_F(PromisesTest, AfterDisposeAndStartTheOldHotPlugThreadEnds) {
    if (!ThreadNamesVisible()) GTEST_SKIP() << "needs /proc to tell threads apart";
    ASSERT_TRUE(WaitUntil([] { return HotPlugThreads().empty(); })) << "an earlier test's thread";
    OrvoUsb manager;
    manager.Start();
    ASSERT_TRUE(WaitUntil([] { return HotPlugThreads().size() == 1; }));
    const std::string old = *HotPlugThreads().begin();
    manager.Dispose();
    manager.Start();  // at once: the old thread has not seen its retirement yet
    EXPECT_TRUE(WaitUntil([&] { return HotPlugThreads().count(old) == 0; }));
    EXPECT_TRUE(WaitUntil([] { return HotPlugThreads().size() == 1; }));
}

// The old thread is held in a handler while a removal signals it and the manager is
// disposed and started again; released, it takes that stale signal, and must run no
// pass and raise nothing.
TEST_F(PromisesTest, AStaleSignalTakenByTheOldHotPlugThreadCausesNothing) {
    if (!ThreadNamesVisible()) GTEST_SKIP() << "needs /proc to tell threads apart";
    ASSERT_TRUE(WaitUntil([] { return HotPlugThreads().empty(); })) << "an earlier test's thread";
    auto first = bus().Plug();
    Recorder events;
    OrvoUsb manager;
    std::atomic<bool> inHandler{false}, release{false};
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        events.Add("attached");
        inHandler = true;
        WaitUntil([&] { return release.load(); });
    });
    manager.PnPDeviceDetached.Add([&](OrvoUsb&, EventArgs&) { events.Add("detached"); });
    manager.Start();
    ASSERT_TRUE(WaitUntil([] { return HotPlugThreads().size() == 1; }));
    const std::string old = *HotPlugThreads().begin();

    bus().Plug();
    ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
    bus().Unplug(first);  // the old thread's removal signal, set while it is held
    manager.Dispose();    // the window is gone once this returns: the signal is set
    manager.Start();
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return HotPlugThreads().count(old) == 0; }));
    EXPECT_EQ(events.Entries(), std::vector<std::string>{"attached"});
    for (const auto& connection : manager.GetConnectedDevices()) connection->Close();
}

#ifndef _WIN32
std::size_t NotificationRegistrations() {
    auto& state = platform::posix::StandInState::Instance();
    std::lock_guard lock(state.mutex);
    return state.notifications.size();
}

TEST(NotificatorShutdownTest, UnregistersItsDeviceNotifications) {
    const std::size_t before = NotificationRegistrations();
    pnp::PnPHandler handler;
    pnp::CPnPNotificator notificator;
    ASSERT_TRUE(notificator.Initialize(platform::GetModuleHandleW(nullptr), &handler));
    ASSERT_TRUE(notificator.EnableDeviceNotifications(OrvoDeviceInterfaceGuid));
    EXPECT_EQ(NotificationRegistrations(), before + 1);
    EXPECT_TRUE(notificator.Shutdown());
    EXPECT_EQ(NotificationRegistrations(), before);
}
#endif

// Every read fails at once; the loop pauses at least a millisecond after each, so the
// reads within a stretch of time are bounded by its length in milliseconds (load can
// only make them fewer).
TEST_F(PromisesTest, TheReadingLoopPausesBetweenFailingReads) {
    auto device = bus().Plug();
    // Before the first read: a read already waiting for data would not see the fault.
    device->FailNext(Sim::Operation::Read, S::IoError, 1'000'000);
    OrvoUsb manager;
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
    auto& state = Sim::LibraryAccess::State(*device);
    auto reads = [&] {
        std::lock_guard lock(state.mutex);
        return state.reads;
    };
    ASSERT_TRUE(WaitUntil([&] { return reads() > 2; }));
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= first + 100; }));
    const std::uint64_t last = reads();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(last - first, static_cast<std::uint64_t>(elapsed) + 2) << "in " << elapsed << " ms";
    device->ClearFaults();
    manager.GetConnectedDevices().front()->Close();
}

}  // namespace
}  // namespace Zarel::Testing
