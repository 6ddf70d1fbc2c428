// The device manager and device connections on real-device code paths: libusb over
// emulated usbfs.

#include "test_support.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/recorder.hpp"
#include "usbio/backend.hpp"

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::Testing {
namespace {

using namespace Zarel;
using DevicePtr = std::shared_ptr<OrvoUsbDevice>;

// What the manager raised, in order.
class Events {
public:
    // The tests build this before calling Start(), because they expect the connected event of a
    // device already plugged in to be recorded by the time Start() returns.
    explicit Events(OrvoUsb& manager) {
        manager.DeviceConnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) { Add("connected", e.Device); });
        manager.DeviceDisconnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) { Add("disconnected", e.Device); });
        // Raw chunks go to a recorder of their own: how the stream is cut varies, and mixed in
        // with the rest they would upset tests that compare the whole list of entries.
        manager.RawReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) { raw_.Add(e.Data); });
        manager.LineReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) { Add("line " + e.Data, e.Device); });
        manager.HeartbeatReceived.Add([this](OrvoUsb&, HeartbeatReceivedEventArgs& e) { Add("heartbeat " + e.Time, e.Device); });
    }

    bool WaitFor(const std::string& entry, std::size_t times = 1) { return entries_.WaitFor(entry, times); }
    // Waits for `entry` to come after the last `after` seen so far.
    bool WaitForAfter(const std::string& after, const std::string& entry) {
        // Searches from the back. `last` is the newest `after`, and the range before it in reverse
        // order holds what was recorded later. With connected, attached, connected the range is
        // empty and the wait goes on; one more attached satisfies it. As long as `after` has not
        // been seen at all, the answer is false.
        return entries_.WaitUntil([&](const std::vector<std::string>& entries) {
            auto last = std::ranges::find(entries.rbegin(), entries.rend(), after);
            return last != entries.rend() && std::find(entries.rbegin(), last, entry) != last;
        });
    }
    std::vector<std::string> Entries() { return entries_.Entries(); }
    std::vector<std::string> Raw() { return raw_.Entries(); }
    // Passes no device, so a note leaves what Last() returns unchanged.
    void Note(std::string entry) { Add(std::move(entry), nullptr); }
    // The device of the newest entry that carried one, which may be a line or a heartbeat as well
    // as a connection; null before the first. A test must therefore read it before other devices'
    // traffic can move it on.
    DevicePtr Last() {
        const auto devices = devices_.Entries();
        return devices.empty() ? nullptr : devices.back();
    }

private:
    void Add(std::string entry, const DevicePtr& device) {
        if (device) devices_.Add(device);  // first: Last() holds once the entry is seen
        entries_.Add(std::move(entry));
    }

    Recorder entries_;
    Recorder raw_;
    EventRecorder<DevicePtr> devices_;
};

class LibusbManagerTest : public EmulatedUsbTest {
protected:
    // The process's backend keeps one libusb context across tests: wait until it no
    // longer lists the devices that earlier tests unplugged.
    void SetUp() override {
        // The tests below compare exact device counts and open index 0 of a fresh list, so one
        // leftover device would upset them.
        ASSERT_TRUE(WaitUntil([] { return CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid)->Count() == 0; }));
    }
};

TEST_F(LibusbManagerTest, StartConnectsTheDeviceWhichStreamsHeartbeatsAndLines) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    Events events(manager);
    manager.Start();
    // Checked without waiting: Start() has to make its first pass over the plugged devices before
    // it returns.
    EXPECT_EQ(manager.AttachedDevicesCount(), 1);
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
    EXPECT_EQ(events.Entries(), std::vector<std::string>{"connected"});
    DevicePtr connection = manager.GetConnectedDevices().front();
    EXPECT_EQ(connection->Info().Path, device.BusPath());
    EXPECT_EQ(connection->Info().SerialNumber, "ORVO-0001");

    // The number counts ten-thousandths of a second since midnight: 471094000 is 47109.4 s, that
    // is 13 h (46800 s), 5 min (300 s) and 9.4 s.
    device.Send("ORVO: 471094000\r");
    ASSERT_TRUE(events.WaitFor("heartbeat 13:05:09.4"));
    device.Send("0001 12:34:56.7890 C1 start\r");
    ASSERT_TRUE(events.WaitFor("line 0001 12:34:56.7890 C1 start"));
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"connected", "heartbeat 13:05:09.4",
                                                          "line 0001 12:34:56.7890 C1 start"}));
    std::string joined;
    // Where the chunks are cut is left open apart from the limit of 16 bytes. The heartbeat is
    // exactly 16 bytes with its carriage return, while the line is 28 and needs at least two
    // chunks. The joined text keeps heartbeat and carriage returns, which the line events leave
    // out.
    for (const std::string& chunk : events.Raw()) {
        EXPECT_LE(chunk.size(), 16u);
        joined += chunk;
    }
    EXPECT_EQ(joined, "ORVO: 471094000\r0001 12:34:56.7890 C1 start\r");
    connection->Close();
}

TEST_F(LibusbManagerTest, SendReachesTheOutEndpointByteForByte) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
    manager.Send("SYNC 12:00:00");
    // The manager's Send adds a carriage return, so 13 characters become 14 bytes. The
    // connection's own Send adds nothing, which makes 17 after "abc".
    ASSERT_TRUE(device.WaitForReceived(14, kDeadline));
    DevicePtr connection = manager.GetConnectedDevices().front();
    connection->Send("abc");
    ASSERT_TRUE(device.WaitForReceived(17, kDeadline));
    EXPECT_EQ(device.Received(), "SYNC 12:00:00\rabc");
    connection->Close();
}

TEST_F(LibusbManagerTest, ASecondConnectionFailsAtConfigurationAndTheFirstKeepsWorking) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    Events events(manager);
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);

    DeviceListHandle list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_TRUE(list);
    try {
        // Index 0 is the one plugged device, which the manager already holds open.
        OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid);
        ADD_FAILURE() << "a second connection was made";
    } catch (const OrvoUsbException& e) {
        EXPECT_STREQ(e.what(), "Error on configuring device.");
    }
    // One claim means two things: the failed attempt left none behind, and its cleanup did not
    // release the first connection's.
    EXPECT_EQ(device.ClaimsHeld(), 1);

    device.Send("still here\r");
    EXPECT_TRUE(events.WaitFor("line still here"));
    manager.Send("OK?");
    EXPECT_TRUE(device.WaitForReceived(4, kDeadline));
    EXPECT_EQ(device.Received(), "OK?\r");
    manager.GetConnectedDevices().front()->Close();
}

TEST_F(LibusbManagerTest, AWriteTheDeviceDoesNotTakeTimesOutAndIsReported) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
    device.SetTakesWrites(false);
    testing::internal::CaptureStdout();
    manager.Send("LATE");
    // The output can be read straight after Send because the write is synchronous: it has timed
    // out and been reported by the time the call returns.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Writer->WriteSync failed.\n");
    // A timed-out write is no reason to close the connection; the next Send uses the same one.
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);
    device.SetTakesWrites(true);
    manager.Send("NOW");
    ASSERT_TRUE(device.WaitForReceived(4, kDeadline));
    // Compared whole, so that "LATE" turning up after its timeout would fail the test too.
    EXPECT_EQ(device.Received(), "NOW\r");
    manager.GetConnectedDevices().front()->Close();
}

TEST_F(LibusbManagerTest, UnplugDuringABlockedReadDisconnectsTheDevice) {
    EmulatedDevice& device = Plug();
    OrvoUsb manager;
    Events events(manager);
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
    // Without this wait the unplug could fall before the first read is submitted, and the test
    // would not cover a read that is cut short.
    ASSERT_TRUE(device.WaitForPendingReads(1, kDeadline));
    device.Unplug();
    ASSERT_TRUE(events.WaitFor("disconnected"));
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
    // The manager has dropped the device by now; the shared pointer kept by the recorder is what
    // still allows asking it.
    EXPECT_TRUE(events.Last()->IsClosed());
}

TEST_F(LibusbManagerTest, ADeviceOfTheShapeHeldByAKernelDriverIsLeftToIt) {
    EmulatedDevice& device = Plug({.kernelDriverBound = true});
    OrvoUsb manager;
    manager.Start();
    // The device is counted as attached though no connection is made. Zero detach requests show
    // that the driver was not even asked to let go.
    EXPECT_EQ(manager.AttachedDevicesCount(), 1);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 0);
    EXPECT_EQ(device.Detaches(), 0);
    EXPECT_TRUE(device.KernelDriverBound());
}

TEST_F(LibusbManagerTest, ADevicePluggedInWhileRunningIsConnectedThroughHotPlug) {
    EmulatedDevice& first = Plug();
    OrvoUsb manager;
    Events events(manager);
    // Noted in the same list as the connections, so that the order of the two kinds of event can
    // be checked.
    manager.PnPDeviceAttached.Add([&events](OrvoUsb&, EventArgs&) { events.Note("attached"); });
    manager.PnPDeviceDetached.Add([&events](OrvoUsb&, EventArgs&) { events.Note("detached"); });
    manager.Start();
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);

    // The first device's own arrival may still be on its way and bring a pass of its
    // own: what counts is that the second device is connected, then announced.
    EmulatedDevice& second = Plug({.serial = "ORVO-0002"});
    ASSERT_TRUE(events.WaitFor("connected", 2));
    ASSERT_TRUE(events.WaitForAfter("connected", "attached"));
    ASSERT_EQ(manager.ConnectedDevicesCount(), 2);
    // Two connected events have been seen and no device has sent anything yet, so the newest
    // device on record is the second one.
    DevicePtr added = events.Last();
    EXPECT_EQ(added->Info().Path, second.BusPath());
    EXPECT_EQ(added->Info().SerialNumber, "ORVO-0002");
    second.Send("from the second\r");
    EXPECT_TRUE(events.WaitFor("line from the second"));

    // The reading thread's close and the removal's pass race: either may come first.
    std::size_t detachedBefore = std::ranges::count(events.Entries(), "detached");
    // The count above is taken before this, so that the wait below needs one more detached entry
    // and is not met by an earlier one.
    second.Unplug();
    ASSERT_TRUE(events.WaitFor("disconnected"));
    ASSERT_TRUE(events.WaitFor("detached", detachedBefore + 1));
    EXPECT_TRUE(added->IsClosed());
    ASSERT_EQ(manager.ConnectedDevicesCount(), 1);
    EXPECT_EQ(manager.GetConnectedDevices().front()->Info().Path, first.BusPath());
    manager.GetConnectedDevices().front()->Close();
}

// A host that ends with connections open and reads blocked: the process exits cleanly.
TEST_F(LibusbManagerTest, TheProcessExitsCleanlyWithDevicesOpen) {
    // In this style GoogleTest runs the child as a fresh execution of the test program instead of
    // a bare fork, which would carry over locks but not the threads that hold them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report only through its exit code: 3 when the two connections were not made, 4
    // when a read was not pending in time. Both leave through _Exit, which skips the cleanup under
    // test, while the good path uses exit, which runs it.
    EXPECT_EXIT(
        {
            EmulatedDevice& first = Plug();
            EmulatedDevice& second = Plug({.serial = "ORVO-0002"});
            auto manager = std::make_shared<OrvoUsb>();
            manager->Start();
            if (manager->ConnectedDevicesCount() != 2) std::_Exit(3);
            if (!first.WaitForPendingReads(1, kDeadline) || !second.WaitForPendingReads(1, kDeadline)) std::_Exit(4);
            // A host thread still writing while the process ends.
            std::thread([manager] {
                // The thread owns a share of the manager through its capture, so the object stays
                // alive however long the loop runs.
                for (;;) manager->Send("PING");
            }).detach();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Zarel::Testing
