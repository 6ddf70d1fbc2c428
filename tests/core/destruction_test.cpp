// Destroying and disposing the manager while its events are being raised: no handler
// gets a freed sender, none starts once destruction has begun, no hot-plug event
// follows Dispose(), and a handler may end its own manager without deadlock.

#include <zarel/orvo_usb.hpp>

#include "support/library_threads.hpp"
#include "support/sim_fixture.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace Zarel::Testing {
namespace {

class DestructionTest : public SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 0; }));
    }
};

// A one-shot flag that threads can wait for with a deadline.
class Flag {
public:
    void Set() {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = kDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return set_; });
    }
    bool IsSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST_F(DestructionTest, AHandlerThatWouldStartAfterDestructionNeverRuns) {
    auto device = bus().Plug();
    auto manager = std::make_unique<OrvoUsb>();
    Flag firstEntered, destructionBegun, destroyed, firstLeft;
    std::atomic<bool> sawDestroyed{false};
    std::atomic<int> secondCalls{0};
    manager->LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs&) {
        firstEntered.Set();
        destructionBegun.Wait();
        // Destruction waits for this handler, so it cannot have finished; on a manager
        // that does not wait it finishes now and the next handler gets a freed sender.
        sawDestroyed = destroyed.Wait(200ms);
        firstLeft.Set();
    });
    manager->LineReceived.Add([&](OrvoUsb& sender, DataReceivedEventArgs&) {
        ++secondCalls;
        sender.ConnectedDevicesCount();
    });
    manager->Start();
    device->QueueChunk("line\r");
    ASSERT_TRUE(firstEntered.Wait());
    destructionBegun.Set();
    manager.reset();
    destroyed.Set();
    ASSERT_TRUE(firstLeft.Wait());
    EXPECT_FALSE(sawDestroyed) << "destruction returned while a handler was running";
    EXPECT_EQ(secondCalls, 0) << "a handler started after destruction had begun";
}

TEST_F(DestructionTest, AConnectedHandlerDuringStartMayDestroyTheManager) {
    bus().Plug();
    bus().Plug();
    bus().Plug();
    auto manager = std::make_unique<OrvoUsb>();
    int announced = 0;
    manager->DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) {
        ++announced;
        manager.reset();
    });
    OrvoUsb* raw = manager.get();
    raw->Start();  // the pass goes on without the object it was called on
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(announced, 1) << "no announcement after the manager had gone";
}

TEST_F(DestructionTest, NoHotPlugEventAfterDisposeFromAnotherThread) {
    OrvoUsb manager;
    Flag inPass, disposed;
    std::atomic<int> attachedAfterDispose{0};
    manager.DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) {
        inPass.Set();
        disposed.Wait();  // Dispose() runs and returns while this pass announces
    });
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        if (disposed.IsSet()) ++attachedAfterDispose;
    });
    manager.Start();
    bus().Plug();
    ASSERT_TRUE(inPass.Wait());
    manager.Dispose();
    disposed.Set();
    // The retired hot-plug thread ends once it has finished that follow-up.
    ASSERT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 0; }));
    EXPECT_EQ(attachedAfterDispose, 0);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1) << "the device of that pass stays connected";
}

TEST_F(DestructionTest, DisposeDoesNotWaitForAHotPlugHandlerThatWaitsForTheDisposingThread) {
    OrvoUsb manager;
    Flag entered, workDone, left;
    std::atomic<bool> sawWork{false};
    std::atomic<int> secondCalls{0};
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) {
        entered.Set();
        // As a synchronous Invoke to the host's thread does: waits for what that thread
        // does once Dispose() has returned.
        sawWork = workDone.Wait();
        left.Set();
    });
    manager.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) { ++secondCalls; });
    manager.Start();
    bus().Plug();
    ASSERT_TRUE(entered.Wait());
    manager.Dispose();
    workDone.Set();
    ASSERT_TRUE(left.Wait());
    EXPECT_TRUE(sawWork) << "Dispose waited for a hot-plug handler that was waiting for the disposing thread";
    EXPECT_EQ(secondCalls, 0) << "the rest of a hot-plug raise ran after Dispose";
}

TEST_F(DestructionTest, ShutdownClosesEveryDeviceAndWaitsForTheirReadingThreads) {
    auto held = bus().Plug();
    bus().Plug();
    OrvoUsb manager;
    Flag entered, shutdownBegun, shutdownReturned, left;
    std::atomic<bool> sawReturned{false};
    std::atomic<int> disconnectedHere{0};
    const auto host = std::this_thread::get_id();
    manager.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs&) {
        entered.Set();
        shutdownBegun.Wait();
        // Shutdown waits for this reading thread, so it cannot have returned yet.
        sawReturned = shutdownReturned.Wait(200ms);
        left.Set();
    });
    manager.DeviceDisconnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) {
        if (std::this_thread::get_id() == host) ++disconnectedHere;
    });
    manager.Start();
    held->QueueChunk("hold\r");
    ASSERT_TRUE(entered.Wait());
    auto devices = manager.GetConnectedDevices();
    shutdownBegun.Set();
    manager.Shutdown();
    shutdownReturned.Set();
    ASSERT_TRUE(left.Wait());
    EXPECT_FALSE(sawReturned) << "Shutdown returned while a reading thread ran a handler";
    EXPECT_EQ(disconnectedHere, 2);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
    for (const auto& device : devices) EXPECT_TRUE(device->IsClosed());
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("Read") == 0; }));

    // The manager starts again: the devices are connected anew.
    manager.Start();
    EXPECT_EQ(manager.ConnectedDevicesCount(), 2);
    manager.Shutdown();
}

TEST_F(DestructionTest, ShutdownFromAHandlerOnAReadingThreadDoesNotWaitForItself) {
    auto first = bus().Plug(), second = bus().Plug();
    OrvoUsb manager;
    std::atomic<int> shutdowns{0};
    // Both reading threads shut down at once: neither may wait for the other.
    manager.LineReceived.Add([&](OrvoUsb& sender, DataReceivedEventArgs&) {
        sender.Shutdown();
        ++shutdowns;
    });
    manager.Start();
    first->QueueChunk("end\r");
    second->QueueChunk("end\r");
    EXPECT_TRUE(WaitUntil([&] { return shutdowns >= 1 && manager.ConnectedDevicesCount() == 0; }));
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("Read") == 0; }));
}

TEST_F(DestructionTest, DestructionWhileSixteenDevicesStreamToHandlersThatUseTheirSender) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_ptr<Sim::VirtualDevice>> devices;
        for (int i = 0; i < 16; ++i) devices.push_back(bus().Plug());
        std::atomic<bool> stop{false};
        // Each device gets more only once it has read what it had: the backlog left at
        // the destruction stays a few chunks, read within milliseconds however long the
        // start took (unbounded, it outgrew the drain's deadline on a slow machine).
        std::thread feeder([&] {
            while (!stop) {
                bool fed = false;
                for (auto& d : devices) {
                    if (!d->WaitUntilInputDrained(0ms)) continue;
                    d->QueueChunk("ab");
                    d->QueueChunk("c\r");
                    d->QueueChunk("ORVO: 471094000\r");
                    fed = true;
                }
                if (!fed) std::this_thread::sleep_for(200us);
            }
        });
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto late = std::make_shared<std::atomic<int>>(0);
        {
            auto manager = std::make_unique<OrvoUsb>();
            auto useSender = [destroyed, calls, late](OrvoUsb& sender) {
                if (*destroyed) ++*late;
                ++*calls;
                sender.ConnectedDevicesCount();
                sender.GetConnectedDevices();
            };
            manager->RawReceived.Add([useSender](OrvoUsb& s, DataReceivedEventArgs&) { useSender(s); });
            manager->LineReceived.Add([useSender](OrvoUsb& s, DataReceivedEventArgs&) { useSender(s); });
            manager->HeartbeatReceived.Add([useSender](OrvoUsb& s, HeartbeatReceivedEventArgs&) { useSender(s); });
            manager->Start();
            ASSERT_TRUE(WaitUntil([&] { return *calls > 100; }));
            manager.reset();
            *destroyed = true;
        }
        stop = true;
        feeder.join();
        for (auto& d : devices) EXPECT_TRUE(d->WaitUntilInputDrained(kDeadline));
        EXPECT_EQ(*late, 0) << "a handler ran after destruction had returned";
        bus().Reset();
    }
}

// Where a handler destroys its own manager: on the raising thread, or on the thread of
// a SynchronizationQueue that the host pumps.
enum class HandlerThread { Reading, HotPlug, Queue };

std::string Name(HandlerThread where) {
    switch (where) {
        case HandlerThread::Reading: return "ReadingThread";
        case HandlerThread::HotPlug: return "HotPlugThread";
        case HandlerThread::Queue: return "SynchronizationQueue";
    }
    return "?";
}
void PrintTo(HandlerThread where, std::ostream* os) { *os << Name(where); }

class DestroyFromAHandler : public DestructionTest, public testing::WithParamInterface<HandlerThread> {};

TEST_P(DestroyFromAHandler, EndsTheManagerWithoutDeadlockAndNothingFollows) {
    const HandlerThread where = GetParam();
    auto first = bus().Plug();
    auto second = bus().Plug();
    SynchronizationQueue queue;  // pumped by this thread in the queue case
    auto manager = std::make_unique<OrvoUsb>(where == HandlerThread::Queue ? &queue : nullptr);
    std::promise<std::thread::id> destroyedOn;
    auto begun = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);  // destruction has returned
    auto late = std::make_shared<std::atomic<int>>(0);
    auto endManager = [&, begun, ended, late](OrvoUsb&) {
        if (*ended) ++*late;
        if (begun->exchange(true)) return;
        manager.reset();
        *ended = true;
        destroyedOn.set_value(std::this_thread::get_id());
    };
    if (where == HandlerThread::HotPlug) {
        manager->PnPDeviceAttached.Add([endManager](OrvoUsb& s, EventArgs&) { endManager(s); });
    } else {
        manager->LineReceived.Add([endManager](OrvoUsb& s, DataReceivedEventArgs&) { endManager(s); });
    }
    manager->LineReceived.Add([late, ended](OrvoUsb& sender, DataReceivedEventArgs&) {
        if (*ended) ++*late;
        sender.ConnectedDevicesCount();
    });
    manager->Start();
    auto future = destroyedOn.get_future();
    if (where == HandlerThread::HotPlug) {
        bus().Plug();
    } else {
        first->QueueChunk("one\r");
        second->QueueChunk("two\r");
    }
    // In the queue case this thread pumps while it waits: a call that the other device's
    // reading thread queued, even after the destruction, then runs and must call nothing.
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (!done() && std::chrono::steady_clock::now() < until) {
            if (where == HandlerThread::Queue)
                queue.RunOne(10ms);
            else
                std::this_thread::sleep_for(1ms);
        }
        return done();
    };
    pumpUntil([&] { return future.wait_for(0ms) == std::future_status::ready; });
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready) << "no handler destroyed the manager";
    if (where == HandlerThread::Queue) {
        EXPECT_EQ(future.get(), std::this_thread::get_id()) << "the handler ran on the pumping thread";
    } else {
        EXPECT_NE(future.get(), std::this_thread::get_id()) << "the handler ran on a library thread";
    }
    first->QueueChunk("after\r");
    second->QueueChunk("after\r");
    EXPECT_TRUE(pumpUntil([&] { return first->WaitUntilInputDrained(0ms) && second->WaitUntilInputDrained(0ms); }));
    EXPECT_EQ(*late, 0);
    if (where == HandlerThread::HotPlug) {
        EXPECT_TRUE(WaitUntil([] { return ThreadsNamed(kHotPlugThread) == 0; }));
    }
    for (const auto& d : bus().Devices()) EXPECT_TRUE(d->IsConfigured()) << "destruction closes no device";
}

INSTANTIATE_TEST_SUITE_P(Threads, DestroyFromAHandler,
                         testing::Values(HandlerThread::Reading, HandlerThread::HotPlug, HandlerThread::Queue),
                         [](const testing::TestParamInfo<HandlerThread>& info) { return Name(info.param); });

TEST_F(DestructionTest, AHeldConnectionReadsOnAndOnceClosedASecondManagerConnectsIt) {
    auto virtualDevice = bus().Plug();
    std::shared_ptr<OrvoUsbDevice> device;
    {
        OrvoUsb manager;
        manager.Start();
        ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
        device = manager.GetConnectedDevices().front();
    }
    Recorder lines;
    device->LineReceived.Add([&](OrvoUsbDevice&, DataReceivedEventArgs& e) { lines.Add(e.Data); });
    virtualDevice->QueueChunk("still here\r");
    EXPECT_TRUE(lines.WaitFor("still here"));
    device->Send("PING");
    EXPECT_TRUE(virtualDevice->WaitForWrites(1, kDeadline));

    device->Close();
    EXPECT_FALSE(virtualDevice->IsConfigured());
    OrvoUsb second;
    Recorder secondLines;
    second.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) { secondLines.Add(e.Data); });
    second.Start();
    ASSERT_EQ(second.ConnectedDevicesCount(), 1);
    EXPECT_EQ(second.GetConnectedDevices().front()->Id, 1);
    virtualDevice->QueueChunk("to the second\r");
    EXPECT_TRUE(secondLines.WaitFor("to the second"));
    second.Dispose();
    for (const auto& d : second.GetConnectedDevices()) d->Close();
}

}  // namespace
}  // namespace Zarel::Testing
