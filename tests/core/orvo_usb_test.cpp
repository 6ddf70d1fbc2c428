/*
 * Exercises the OrvoUsb manager against a simulated bus. The tests plug virtual devices into
 * bus(), subscribe handlers, call Start, and then compare recorded events, device counts and the
 * bytes written to a device. Start takes a snapshot of the bus, connects what it can and then
 * announces it; later data and disconnections come from the devices and are relayed through the
 * manager's events. Handlers capture test locals by reference, so a Recorder is declared before
 * its manager and outlives it. The last tests cover which thread runs the handlers when a dispatch
 * target is given, and destruction while data is flowing.
 */
#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/exceptions.hpp"
#include "support/sim_fixture.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;
using DevicePtr = std::shared_ptr<OrvoUsbDevice>;

// The helpers reduce events and device lists to plain strings and ids, so a test can compare a
// whole sequence, order included, in one expectation.
class OrvoUsbTest : public SimBusTest {
protected:
    // Records the manager's device events as "connected:<id>", "disconnected:<id>", "line:<id>:<text>".
    static void Record(OrvoUsb& manager, Recorder& events) {
        // Manager and recorder are captured by reference and must stay alive as long as events can
        // be raised. The address check shows that the sender is the manager itself and not a copy.
        manager.DeviceConnected.Add([&manager, &events](OrvoUsb& sender, DeviceChangedEventArgs& e) {
            EXPECT_EQ(&sender, &manager);
            EXPECT_TRUE(e.Connected);
            events.Add("connected:" + std::to_string(e.Device->Id));
        });
        manager.DeviceDisconnected.Add([&events](OrvoUsb&, DeviceChangedEventArgs& e) {
            EXPECT_FALSE(e.Connected);
            events.Add("disconnected:" + std::to_string(e.Device->Id));
        });
        manager.LineReceived.Add([&events](OrvoUsb&, DataReceivedEventArgs& e) {
            events.Add("line:" + std::to_string(e.Device->Id) + ":" + e.Data);
        });
    }
    // Keeps the order of the list, so {1, 2} and {2, 1} compare as different.
    static std::vector<int> Ids(const std::vector<DevicePtr>& devices) {
        std::vector<int> ids;
        for (const auto& d : devices) ids.push_back(d->Id);
        return ids;
    }
};

// An empty bus is not an error: Start returns normally and both counts stay at zero.
TEST_F(OrvoUsbTest, StartWithNoDeviceConnectsNothing) {
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    manager.Start();
    EXPECT_EQ(events.Size(), 0u);
    EXPECT_EQ(manager.AttachedDevicesCount(), 0);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
    EXPECT_TRUE(manager.GetConnectedDevices().empty());
}

// Ids count up from 1 in snapshot order, so the device plugged first becomes 1. Both devices must
// be in the list before the first is announced, so that a handler sees the complete result of the
// pass.
TEST_F(OrvoUsbTest, DevicesAtStartAreAnnouncedAfterTheWholePassInSnapshotOrder) {
    auto first = bus().Plug(), second = bus().Plug();
    Recorder events;
    OrvoUsb manager;
    std::vector<int> listedAtFirstAnnouncement;
    manager.DeviceConnected.Add([&](OrvoUsb& sender, DeviceChangedEventArgs&) {
        // The empty check keeps the list seen at the first announcement. Without it the second
        // call would overwrite the value with {1, 2}, and a manager that announced devices one by
        // one while connecting them would pass as well.
        if (listedAtFirstAnnouncement.empty()) listedAtFirstAnnouncement = Ids(sender.GetConnectedDevices());
    });
    Record(manager, events);
    manager.Start();
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "connected:2"}));
    EXPECT_EQ(listedAtFirstAnnouncement, (std::vector<int>{1, 2}));
    EXPECT_EQ(manager.AttachedDevicesCount(), 2);
    auto devices = manager.GetConnectedDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->Info().Path, first->Path());
    EXPECT_EQ(devices[1]->Info().Path, second->Path());

    // A copy: emptying it changes nothing.
    devices.clear();
    EXPECT_EQ(manager.ConnectedDevicesCount(), 2);

    // A second Start runs no pass: one would fail to take its snapshot. (No device is
    // plugged for this: its arrival would bring a hot-plug pass.)
    bus().FailNextDeviceList();
    EXPECT_NO_THROW(manager.Start());
    EXPECT_EQ(manager.AttachedDevicesCount(), 2);
    EXPECT_EQ(events.Size(), 2u);
}

// Identity is tested through a side effect: the manager's handler overwrites the raw data, and a
// handler on the device looks for the new text. It can find it only if both were given the same
// object. The line event still carries "from a", so the mark does not leak into the decoded line.
TEST_F(OrvoUsbTest, DataOfEveryDeviceIsRelayedWithTheSameArgumentsObject) {
    auto a = bus().Plug(), b = bus().Plug();
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    std::atomic<int> sameObject{0};
    manager.Start();
    manager.RawReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) { e.Data = "marked"; });
    for (const auto& device : manager.GetConnectedDevices()) {
        // Runs after the manager's relay: sees what the manager's handler did to the object.
        device->RawReceived.Add([&](OrvoUsbDevice&, DataReceivedEventArgs& e) {
            if (e.Data == "marked") ++sameObject;
        });
    }
    manager.HeartbeatReceived.Add([&](OrvoUsb&, HeartbeatReceivedEventArgs& e) {
        events.Add("heartbeat:" + std::to_string(e.Device->Id) + ":" + e.Time);
    });
    a->QueueChunk("from a\r");
    // The count is in tenths of a millisecond: 36000000 is 3600000 ms, which is one hour and gives
    // the text 01:00:00.0.
    b->QueueChunk("ORVO: 36000000\r");
    ASSERT_TRUE(events.WaitFor("line:1:from a"));
    ASSERT_TRUE(events.WaitFor("heartbeat:2:01:00:00.0"));
    // One chunk per device makes two marks. The counter is polled because the recorded line and
    // heartbeat do not prove that both device handlers have finished.
    EXPECT_TRUE(WaitUntil([&] { return sameObject == 2; }));
}

// An id is not reused: after device 1 leaves, the newcomer gets 3 and the list reads {2, 3}.
TEST_F(OrvoUsbTest, UnplugAndReplugGiveANewObjectWithTheNextId) {
    auto a = bus().Plug();
    bus().Plug();
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    manager.Start();
    // Holding this pointer keeps the old object alive, so its address cannot be reused and the
    // final inequality really shows a new object.
    auto old = manager.GetConnectedDevices().front();
    std::promise<DevicePtr> disconnected;
    // A promise accepts one value and set_value throws on a second, so this handler fits the
    // single disconnection of this test.
    manager.DeviceDisconnected.Add([&](OrvoUsb&, DeviceChangedEventArgs& e) { disconnected.set_value(e.Device); });
    bus().Unplug(a);
    auto gone = disconnected.get_future();
    ASSERT_EQ(gone.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(gone.get(), old);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);

    // Start after Dispose runs a pass: the connected device is counted, not connected again.
    bus().Plug();
    manager.Dispose();
    manager.Start();
    EXPECT_EQ(manager.AttachedDevicesCount(), 2);
    EXPECT_EQ(Ids(manager.GetConnectedDevices()), (std::vector<int>{2, 3}));
    EXPECT_NE(manager.GetConnectedDevices().back(), old);
}

// Attached and connected are separate counts. A device that is present but held by another user
// raises the first and not the second, and no event is raised for it.
TEST_F(OrvoUsbTest, ADeviceConfiguredElsewhereIsAttachedButNeverConnected) {
    bus().Plug();
    // Opens the device directly, without a manager, and keeps it open while the manager makes its
    // pass.
    auto elsewhere = OrvoUsbDevice::Create(0, CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid), OrvoDeviceInterfaceGuid);
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    manager.Start();
    EXPECT_EQ(manager.AttachedDevicesCount(), 1);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
    EXPECT_EQ(events.Size(), 0u);
    elsewhere->Close();
}

// The failed device is left out of the attached count, and it uses up no id: the working device
// behind it still becomes 1.
TEST_F(OrvoUsbTest, AProbeThatFailsMovesOnToTheNextIndex) {
    auto broken = bus().Plug();
    bus().Plug();
    broken->FailNext(Sim::Operation::Open, S::DeviceGone);
    OrvoUsb manager;
    manager.Start();
    EXPECT_EQ(manager.AttachedDevicesCount(), 1);
    EXPECT_EQ(Ids(manager.GetConnectedDevices()), std::vector<int>{1});
}

// Only the last character decides. "A\r\n" ends in a line feed, so it gets another carriage
// return, and an empty command is sent as a lone "\r". Every connected device receives each
// command.
TEST_F(OrvoUsbTest, SendAddsACarriageReturnUnlessThereIsOne) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"A", "A\r"}, {"A\r", "A\r"}, {"", "\r"}, {"A\r\n", "A\r\n\r"}};
    auto a = bus().Plug(), b = bus().Plug();
    OrvoUsb manager;
    manager.Send("nobody listens");  // no device: nothing happens
    manager.Start();
    std::vector<std::string> expected;
    for (const auto& [command, sent] : cases) {
        manager.Send(command);
        expected.push_back(sent);
    }
    // Compared without waiting, so the writes must have reached the devices by the time Send
    // returns.
    EXPECT_EQ(a->Writes(), expected);
    EXPECT_EQ(b->Writes(), expected);
}

// The manager counts as started even though its first pass threw. The second Start therefore does
// nothing: it neither throws nor connects the device that is plugged in, and the count stays at
// zero.
TEST_F(OrvoUsbTest, TheSnapshotFailureReachesStartAndTheManagerStaysStarted) {
    bus().Plug();
    bus().FailNextDeviceList();
    OrvoUsb manager;
    EXPECT_TRUE(ThrowsOrvoUsbException([&] { manager.Start(); },
                                       "Unable to create device list. CreateDeviceList returned NULL."));
    EXPECT_EQ(manager.AttachedDevicesCount(), 0);
    manager.Start();
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
}

// The exception passes through Start to its caller and ends the announcements, so the second
// device is not announced. Both are connected all the same, because connecting is finished before
// the first announcement.
TEST_F(OrvoUsbTest, AHandlerFailureLeavesStartAndItsDevicesStayConnected) {
    bus().Plug();
    bus().Plug();
    OrvoUsb manager;
    int calls = 0;
    manager.DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) {
        ++calls;
        throw std::runtime_error("host");
    });
    EXPECT_THROW(manager.Start(), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 2);
}

// Dispose does not close devices: data, Send and the disconnect event still work through the
// manager afterwards. It may be called before Start, which still works then, and more than once.
TEST_F(OrvoUsbTest, AfterDisposeDevicesKeepStreamingAndSending) {
    auto device = bus().Plug();
    Recorder events;
    OrvoUsb manager;
    manager.Dispose();  // before Start: nothing
    Record(manager, events);
    manager.Start();
    manager.Dispose();
    manager.Dispose();
    device->QueueChunk("after\r");
    EXPECT_TRUE(events.WaitFor("line:1:after"));
    manager.Send("x");
    EXPECT_EQ(device->Writes(), std::vector<std::string>{"x\r"});
    bus().Unplug(device);
    EXPECT_TRUE(events.WaitFor("disconnected:1"));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
}

// Guards against holding a lock while handlers run, since this handler calls back into the manager
// from inside Start. Close raises the disconnect event before it returns, which is why
// "disconnected:1" comes before "left the list", and the device has left the list by then.
TEST_F(OrvoUsbTest, AConnectedHandlerMayCallAnyOperation) {
    auto device = bus().Plug();
    Recorder events;
    OrvoUsb manager;
    Record(manager, events);
    manager.DeviceConnected.Add([&](OrvoUsb& sender, DeviceChangedEventArgs& e) {
        EXPECT_EQ(sender.GetConnectedDevices().size(), 1u);
        sender.Send("hello");
        e.Device->Close();
        events.Add(sender.ConnectedDevicesCount() == 0 ? "left the list" : "still listed");
        sender.Dispose();
    });
    manager.Start();
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected:1", "disconnected:1", "left the list"}));
    EXPECT_EQ(device->Writes(), std::vector<std::string>{"hello\r"});
    EXPECT_EQ(device->OpenHandleCount(), 0);
}

// A target that counts what the manager asks of it.
class CountingTarget : public ISynchronizeInvoke {
public:
    explicit CountingTarget(bool required) : required_(required) {}
    bool InvokeRequired() const override {
        ++asked;
        return required_;
    }
    // Runs the work at once on the calling thread, so a test can count the calls without a second
    // thread.
    void Invoke(const std::function<void()>& work) override {
        ++invoked;
        work();
    }
    // Mutable because InvokeRequired is const and still has to count.
    mutable std::atomic<int> asked{0};
    std::atomic<int> invoked{0};

private:
    bool required_;
};

// An event without subscribers must not touch the target. With subscribers the target is asked
// once per event, not once per handler: two handlers give asked 1, and invoked is 1 or 0 depending
// on the answer.
TEST_F(OrvoUsbTest, DispatchAsksTheTargetOnlyWhenSomebodyListens) {
    bus().Plug();
    for (bool required : {false, true}) {
        // Each round starts from a cleared bus with one device, so front() below is the device of
        // this round.
        bus().Reset();
        bus().Plug();
        CountingTarget target(required);
        OrvoUsb manager(&target);
        manager.Start();  // DeviceConnected has no subscriber
        EXPECT_EQ(target.asked, 0);
        std::thread::id ranOn;
        int subscribers = 0;
        manager.DeviceDisconnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) {
            ranOn = std::this_thread::get_id();
            ++subscribers;
        });
        manager.DeviceDisconnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) { ++subscribers; });
        manager.GetConnectedDevices().front()->Close();
        EXPECT_EQ(target.asked, 1);
        EXPECT_EQ(target.invoked, required ? 1 : 0);  // one Invoke runs the whole list
        EXPECT_EQ(subscribers, 2);
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

// Invoke blocks the calling thread until the handler returns. Holding the handler on "first"
// therefore holds the device's reader, which shows as input that is not drained.
TEST_F(OrvoUsbTest, AQueueTargetRunsHandlersOnItsThreadWhileTheReaderWaits) {
    auto device = bus().Plug();
    SynchronizationQueue queue;
    std::thread pump;
    std::thread::id pumpId;
    {
        std::promise<void> ready;
        pump = std::thread([&] {
            // The owner is set before ready is signalled, so the queue knows its thread before the
            // manager can use it.
            queue.SetOwnerThread(std::this_thread::get_id());
            ready.set_value();
            queue.RunUntilStopped();
        });
        ready.get_future().wait();
        pumpId = pump.get_id();
    }
    Recorder events;
    std::atomic<bool> release{false};
    OrvoUsb manager(&queue);
    manager.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) {
        EXPECT_EQ(std::this_thread::get_id(), pumpId);
        events.Add(e.Data);
        if (e.Data == "first") WaitUntil([&] { return release.load(); });
    });
    manager.Start();
    device->QueueChunk("first\r");
    device->QueueChunk("second\r");
    // Not an ASSERT: the pump thread must be stopped and joined whatever happens.
    EXPECT_TRUE(events.WaitFor("first"));
    // The reading thread is held in Invoke: the second chunk stays queued.
    EXPECT_FALSE(device->WaitUntilInputDrained(50ms));
    release = true;
    EXPECT_TRUE(events.WaitFor("second"));
    // The device is closed while the pump still runs. Stop has to come before join, because the
    // thread ends only when RunUntilStopped returns.
    manager.GetConnectedDevices().front()->Close();
    queue.Stop();
    pump.join();
}

// Destruction races with incoming data, so the test repeats it 20 times to meet different timings.
// It has no expectation of its own: it passes if nothing crashes or hangs.
TEST_F(OrvoUsbTest, DestroyingTheManagerWhileDevicesStream) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::shared_ptr<Sim::VirtualDevice>> devices{bus().Plug(), bus().Plug()};
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop)
                for (auto& d : devices) {
                    d->QueueChunk("line\r");
                    std::this_thread::yield();
                }
        });
        // A handler that was already running when destruction began may still finish
        // afterwards, so what it touches must outlive the manager.
        auto lines = std::make_shared<std::atomic<int>>(0);
        {
            auto manager = std::make_unique<OrvoUsb>();
            manager->LineReceived.Add([lines](OrvoUsb&, DataReceivedEventArgs&) { ++*lines; });
            manager->Start();
            // Waits for a first line so that data is really flowing when the block ends and
            // destroys the manager. The feeder is still running at that point.
            WaitUntil([&] { return *lines > 0; });
        }
        stop = true;
        // The feeder uses devices and stop by reference, so it must have ended before the bus is
        // reset and these locals go away.
        feeder.join();
        bus().Reset();
    }
}

}  // namespace
}  // namespace Zarel::Testing
