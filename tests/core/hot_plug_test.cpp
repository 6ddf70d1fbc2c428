/*
 * Follows a manager through devices coming and going on the simulated bus. Start connects the
 * devices already present without announcing them; afterwards a hot-plug thread makes a pass for
 * each signal, connecting new devices first and then raising one attached event. Unplugging leads
 * to a disconnected event from the connection and a detached event from a removal pass, in no
 * fixed order. The tests turn events into text such as "attached:2" and compare the sequence. They
 * also cover Dispose, a second manager and calls that race with the hot-plug thread.
 */
#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/exceptions.hpp"
#include "support/library_threads.hpp"
#include "support/sim_fixture.hpp"

#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;

class HotPlugTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        // An earlier test's retired hot-plug thread ends within a few wait cycles.
        ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 0; }));
    }
    // Notes each event with the device id or with the attached count read inside the handler, so
    // an entry shows what the manager reports at that moment. The recorder is captured by
    // reference.
    static void Record(OrvoUsb& manager, Recorder& events) {
        manager.DeviceConnected.Add([&events](OrvoUsb&, DeviceChangedEventArgs& e) {
            events.Add("connected:" + std::to_string(e.Device->Id));
        });
        manager.DeviceDisconnected.Add([&events](OrvoUsb&, DeviceChangedEventArgs& e) {
            events.Add("disconnected:" + std::to_string(e.Device->Id));
        });
        manager.PnPDeviceAttached.Add([&events](OrvoUsb& m, EventArgs&) {
            events.Add("attached:" + std::to_string(m.AttachedDevicesCount()));
        });
        manager.PnPDeviceDetached.Add([&events](OrvoUsb& m, EventArgs&) {
            events.Add("detached:" + std::to_string(m.AttachedDevicesCount()));
        });
    }
};

TEST_F(HotPlugTest, APluggedDeviceIsConnectedThenAnnouncedAsAttached) {
    bus().Plug();
    // Declared before the manager and so destroyed after it, as events may still arrive while the
    // manager shuts down.
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    manager.Start();
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 1; }));
    auto late = bus().Plug();
    ASSERT_TRUE(events.WaitFor("attached:2"));
    // There is no "attached:1": the device found by Start is connected but not announced.
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "connected:2", "attached:2"}));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 2);

    // Unplugged: its own connection says so, and a removal pass follows.
    bus().Unplug(late);
    // The two events come from different threads, so each is waited for by itself and their order
    // is not compared.
    ASSERT_TRUE(events.WaitFor("detached:1")) << testing::PrintToString(events.Entries());
    EXPECT_TRUE(events.WaitFor("disconnected:2"));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);
}

// The attached count covers devices that are present, the connected count those the manager could
// open. With one of two devices refused they end at 2 and 1.
TEST_F(HotPlugTest, ADeviceThatCannotBeConnectedIsStillAttached) {
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    std::shared_ptr<Sim::VirtualDevice> busy;
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        // The second pass raises the event again; without this check each pass would plug another
        // device.
        if (busy) return;
        // Plugged while the hot-plug thread is still here, so its fault is in place before
        // the next pass: it refuses configuration as a device configured elsewhere does.
        busy = bus().Plug();
        busy->FailNext(Sim::Operation::SetConfiguration, S::AlreadyConfigured);
    });
    manager.Start();
    bus().Plug();
    ASSERT_TRUE(events.WaitFor("attached:2"));
    // The refused device leaves no "connected:2", yet its pass still ends with an attached event.
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "attached:1", "attached:2"}));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);
}

TEST_F(HotPlugTest, ArrivalsDuringAHandlerCollapseIntoOnePass) {
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    // One promise tells the test that the handler has begun, the other holds the handler until the
    // three plugs are done.
    std::promise<void> inHandler, release;
    auto released = release.get_future().share();
    bool first = true;
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        // Later passes must go straight through: setting the promise a second time would throw.
        if (!first) return;
        first = false;
        inHandler.set_value();
        released.wait();
    });
    manager.Start();
    bus().Plug();
    // Without this wait the plugs could come before the thread is held, and several passes could
    // share them.
    inHandler.get_future().wait();
    for (int i = 0; i < 3; ++i) bus().Plug();  // the thread is busy: one signal stands for all
    release.set_value();
    ASSERT_TRUE(events.WaitFor("attached:4"));
    // Devices 2 to 4 are connected in a single pass, which then announces the total of 4 once;
    // there is no "attached:2" or "attached:3".
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "attached:1", "connected:2", "connected:3",
                                                          "connected:4", "attached:4"}));
}

TEST_F(HotPlugTest, ASecondManagerCannotHoldTheNotificationWindow) {
    OrvoUsb first;
    Recorder events;
    Record(first, events);
    first.Start();
    {
        OrvoUsb second;
        EXPECT_TRUE(ThrowsOrvoUsbException([&] { second.Start(); }, "CPnPNotificator.EnableDeviceNotifcation failed."));
        second.Start();  // counts as started: does nothing
        EXPECT_EQ(second.ConnectedDevicesCount(), 0);
    }
    // The second manager has been destroyed by now, which must not have taken the window from the
    // first.
    bus().Plug();
    EXPECT_TRUE(events.WaitFor("attached:1"));
}

TEST_F(HotPlugTest, AfterDisposeNothingFollowsAndStartFollowsAgain) {
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    manager.Start();
    manager.Dispose();
    // Once the thread has ended no pass can be under way, so the empty results below are final and
    // not just early.
    ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 0; }));
    bus().Plug();
    // Still 0 although a device is plugged in, as nobody is counting after Dispose.
    EXPECT_EQ(manager.AttachedDevicesCount(), 0);
    EXPECT_EQ(events.Size(), 0u);

    manager.Start();  // a new window and a new thread; this pass connects the device
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 1; }));
    bus().Plug();
    ASSERT_TRUE(events.WaitFor("attached:2"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "connected:2", "attached:2"}));
}

// With a queue, handlers run on the thread that pumps it, here the test's own. Dispose is
// therefore called while the hot-plug thread may be waiting for this very handler, and must return
// without waiting for that thread in turn.
TEST_F(HotPlugTest, DisposeFromAHandlerRunningOnTheTargetThread) {
    // Declared before the manager, which is given its address.
    SynchronizationQueue queue;  // pumped by this thread
    OrvoUsb manager(&queue);
    std::atomic<bool> disposed{false};
    manager.PnPDeviceAttached.Add([&](OrvoUsb& sender, EventArgs&) {
        sender.Dispose();
        disposed = true;
    });
    manager.Start();
    bus().Plug();
    // Pumps in steps of 10 ms up to a deadline, so a deadlock or a lost event fails the test
    // instead of leaving it to pump forever.
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!disposed && std::chrono::steady_clock::now() < until) queue.RunOne(10ms);
    ASSERT_TRUE(disposed);
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 0; }));
}

// Has no expectations: it passes by ending. In 20 rounds the destructor may meet the arrival pass
// before it starts, in the middle or after it, and the handler calls back into the manager during
// that time.
TEST_F(HotPlugTest, DestroyingTheManagerRightAfterAPlug) {
    for (int round = 0; round < 20; ++round) {
        {
            OrvoUsb manager;
            manager.PnPDeviceAttached.Add([](OrvoUsb& m, EventArgs&) { m.GetConnectedDevices(); });
            manager.Start();
            bus().Plug();
        }
        // Gives each round an empty bus, so the devices do not pile up.
        bus().Reset();
    }
}

// Three host threads send, list and close while this one plugs and unplugs 60 times. Whatever the
// timing, each connection must report its end exactly once, even if a host closes it just as its
// device is unplugged.
TEST_F(HotPlugTest, PlugAndUnplugChurnWithHostCalls) {
    OrvoUsb manager;
    std::mutex mutex;
    std::map<OrvoUsbDevice*, int> disconnections;
    // Keeps each connection alive until the end, so no address is reused and the raw pointers in
    // the map stay unique keys.
    std::vector<std::shared_ptr<OrvoUsbDevice>> everConnected;
    manager.DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs& e) {
        std::lock_guard lock(mutex);
        everConnected.push_back(e.Device);
        // Creates a count of 0 without raising it, so a connection that is never reported as gone
        // fails the check below instead of being absent from it.
        disconnections[e.Device.get()];
    });
    manager.DeviceDisconnected.Add([&](OrvoUsb&, DeviceChangedEventArgs& e) {
        std::lock_guard lock(mutex);
        ++disconnections[e.Device.get()];
    });
    manager.Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t)
        hosts.emplace_back([&, t] {
            // Fixed seeds repeat the choices from run to run; the interleaving of the threads
            // still varies.
            std::mt19937 random(t);
            while (!stop) {
                manager.Send("x");
                auto devices = manager.GetConnectedDevices();
                // About one turn in 64 closes a random connection. The check for an empty list
                // comes first, since the remainder by a size of 0 is undefined.
                if (!devices.empty() && random() % 64 == 0) devices[random() % devices.size()]->Close();
                manager.AttachedDevicesCount();
            }
        });
    std::mt19937 random(42);
    std::vector<std::shared_ptr<Sim::VirtualDevice>> plugged;
    for (int round = 0; round < 60; ++round) {
        // Fewer than four devices leads to a plug in any case, so the other branch has something
        // to choose from; from four on it is an even chance.
        if (plugged.size() < 4 || random() % 2) {
            plugged.push_back(bus().Plug());
            // Mostly let the arrival pass connect it; sometimes unplug before it can.
            if (random() % 4) WaitUntil([&] { return plugged.back()->IsConfigured(); }, 500ms);
        } else {
            auto index = random() % plugged.size();
            // Round 7 uses DeviceRemoved and round 9 DeviceGone: every third round takes the
            // second status, so both ways of vanishing are mixed in.
            bus().Unplug(plugged[index], round % 3 ? S::DeviceRemoved : S::DeviceGone);
            plugged.erase(plugged.begin() + static_cast<long>(index));
        }
        if (round % 10 == 0) std::this_thread::yield();
    }
    stop = true;
    // The hosts are joined before the last devices go, so no Send or Close runs during the final
    // checks.
    for (auto& h : hosts) h.join();
    bus().UnplugAll();
    // Every connected device leaves exactly once; the last removal pass counts nothing.
    EXPECT_TRUE(WaitUntil([&] { return manager.ConnectedDevicesCount() == 0 && manager.AttachedDevicesCount() == 0; }))
        << "connected " << manager.ConnectedDevicesCount() << ", attached " << manager.AttachedDevicesCount();
    // A connection may leave the manager's list before its handler has run, so the counts are
    // polled as well. The lock is taken anew for each poll, which lets the handlers in between.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        for (auto& [device, count] : disconnections)
            if (count != 1) return false;
        return true;
    }));
    std::lock_guard lock(mutex);
    // Keeps the loop below from passing just because nothing was ever connected.
    EXPECT_FALSE(everConnected.empty());
    for (const auto& device : everConnected) EXPECT_TRUE(device->IsClosed());
}

}  // namespace
}  // namespace Zarel::Testing
