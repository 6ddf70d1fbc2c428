/*
 * Checks the simulated USB bus through the access layer's own classes, CUsbIo and CUsbIoPipe. The
 * tests plug virtual devices into the fixture's bus, take a device list, open or bind by index in
 * that list, and compare the returned statuses with what the device recorded. Chunks, statuses,
 * stalls and faults are scripted on the device side; reads and writes come from the other end. A
 * device must be plugged before the list that is to hold it.
 */
#include <zarel/usbio.hpp>

#include "support/sim_fixture.hpp"

#include <thread>

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;

class SimulatedBusTest : public SimBusTest {
protected:
    // A pipe opened on the only device of a fresh list.
    static UsbioStatus BindOnly(CUsbIoPipe& pipe, std::uint8_t endpoint) {
        // The list ends with this call while the pipe is used long after it. Index 0 is the wanted
        // device as long as no other matching one was plugged earlier.
        auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
        return pipe.Bind(0, endpoint, list, OrvoDeviceInterfaceGuid);
    }
};

TEST_F(SimulatedBusTest, ADeviceListIsASnapshotOfOneInterfaceClass) {
    bus().Plug();
    Sim::VirtualDeviceOptions other;
    other.InterfaceClass.Data1 = 1;
    bus().Plug(other);
    auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    ASSERT_TRUE(list);
    bus().Plug();  // after the snapshot

    CUsbIo io;
    EXPECT_EQ(io.Open(0, list, OrvoDeviceInterfaceGuid), S::Success);
    EXPECT_EQ(io.Open(0, list, OrvoDeviceInterfaceGuid), S::AlreadyOpened);
    io.Close();
    // Index 1 would be the device plugged after the snapshot; this list still ends at index 0.
    EXPECT_EQ(io.Open(1, list, OrvoDeviceInterfaceGuid), S::NoSuchDeviceInstance);
    EXPECT_FALSE(io.IsOpen());

    bus().FailNextDeviceList();
    EXPECT_FALSE(CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid));
    EXPECT_TRUE(CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid));
}

TEST_F(SimulatedBusTest, VersionCheckConfigurationAndHandleCount) {
    Sim::VirtualDeviceOptions old;
    old.DriverVersion = 0x0230;
    auto device = bus().Plug(old);
    auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    CUsbIo a, b;
    // The refused open leaves the object closed, so the next Open on it succeeds without a Close
    // in between.
    EXPECT_EQ(a.Open(0, list, OrvoDeviceInterfaceGuid, true), S::VersionMismatch);
    ASSERT_EQ(a.Open(0, list, OrvoDeviceInterfaceGuid, false), S::Success);
    ASSERT_EQ(b.Open(0, list, OrvoDeviceInterfaceGuid, false), S::Success);
    EXPECT_EQ(device->OpenHandleCount(), 2);

    USBIO_SET_CONFIGURATION request{};
    request.NbOfInterfaces = 1;
    EXPECT_EQ(a.SetConfiguration(request), S::Success);
    // The configuration belongs to the device, not to a handle: the second handle cannot set it
    // again, yet on this bus it may undo what the first one set.
    EXPECT_EQ(b.SetConfiguration(request), S::AlreadyConfigured);
    EXPECT_TRUE(device->IsConfigured());
    EXPECT_EQ(b.UnconfigureDevice(), S::Success);
    EXPECT_FALSE(device->IsConfigured());
    a.Close();
    b.Close();
    EXPECT_EQ(device->OpenHandleCount(), 0);
}

TEST_F(SimulatedBusTest, EachQueuedChunkIsOneReadAndLongOnesAreSplit) {
    auto device = bus().Plug();
    CUsbIoPipe in;
    ASSERT_EQ(BindOnly(in, 0x81), S::Success);
    device->QueueChunk("AB");
    device->QueueReadStatus(0xE0001234);
    device->QueueChunk("0123456789");
    char buffer[16];
    // In and out: the room in the buffer going in, the bytes delivered coming back. It has to be
    // set again before each read.
    std::uint32_t n = 16;
    EXPECT_EQ(in.ReadSync(buffer, n), S::Success);
    EXPECT_EQ(std::string(buffer, n), "AB");
    n = 16;
    EXPECT_EQ(in.ReadSync(buffer, n), 0xE0001234u);
    EXPECT_EQ(n, 0u);
    // Room for 4 of the 10 bytes: the read gives 0123, and the other 6 stay at the front for the
    // next read.
    n = 4;
    EXPECT_EQ(in.ReadSync(buffer, n), S::Success);
    EXPECT_EQ(std::string(buffer, n), "0123");
    n = 16;
    EXPECT_EQ(in.ReadSync(buffer, n), S::Success);
    EXPECT_EQ(std::string(buffer, n), "456789");
    n = 16;
    EXPECT_EQ(in.ReadSync(buffer, n, 20), S::Timeout);
    EXPECT_EQ(n, 0u);
}

TEST_F(SimulatedBusTest, WritesAreRecordedAndAStalledEndpointTimesOut) {
    auto device = bus().Plug();
    CUsbIoPipe out;
    ASSERT_EQ(BindOnly(out, 0x01), S::Success);
    std::uint32_t n = 3;
    EXPECT_EQ(out.WriteSync("abc", n, 500), S::Success);
    EXPECT_EQ(n, 3u);
    device->SetWriteStalled(true);
    n = 1;
    EXPECT_EQ(out.WriteSync("x", n, 30), S::Timeout);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(device->Writes(), std::vector<std::string>{"abc"});
}

TEST_F(SimulatedBusTest, BlockedReadEndsOnUnplugAndOnClose) {
    // How a read blocked on a fresh device ends when `end` runs.
    auto blockedReadEndsWith = [](const std::function<void(const std::shared_ptr<Sim::VirtualDevice>&, CUsbIoPipe&)>& end) {
        auto device = bus().Plug();
        CUsbIoPipe in;
        EXPECT_EQ(BindOnly(in, 0x81), S::Success);
        UsbioStatus status = 0;
        std::thread reader([&] {
            char buffer[16];
            std::uint32_t n = 16;
            status = in.ReadSync(buffer, n);
        });
        // Without this wait `end` could run before the read has blocked, and the test would see a
        // read that starts on a removed device or a closed pipe.
        EXPECT_TRUE(device->WaitForBlockedRead(kDeadline));
        end(device, in);
        reader.join();
        in.Close();
        EXPECT_EQ(device->OpenHandleCount(), 0);
        return status;
    };
    for (UsbioStatus gone : {S::DeviceRemoved, S::DeviceGone})
        EXPECT_EQ(blockedReadEndsWith([&](const auto& device, CUsbIoPipe&) { bus().Unplug(device, gone); }), gone);
    EXPECT_EQ(blockedReadEndsWith([](const auto& device, CUsbIoPipe& in) {
                  in.Close();  // returns only once the read has ended
                  EXPECT_EQ(device->BlockedReads(), 0);
              }),
              S::Cancelled);
}

TEST_F(SimulatedBusTest, InjectedFaultsFailTheNamedOperationOnly) {
    auto device = bus().Plug();
    // Armed for two binds of the IN pipe: the OUT bind passes without using one up, and the third
    // IN bind succeeds.
    device->FailNext(Sim::Operation::BindReader, 0xE0009999, 2);
    auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    CUsbIoPipe in, out;
    EXPECT_EQ(out.Bind(0, 0x01, list, OrvoDeviceInterfaceGuid), S::Success);
    EXPECT_EQ(in.Bind(0, 0x81, list, OrvoDeviceInterfaceGuid), 0xE0009999u);
    EXPECT_EQ(in.Bind(0, 0x81, list, OrvoDeviceInterfaceGuid), 0xE0009999u);
    EXPECT_EQ(in.Bind(0, 0x81, list, OrvoDeviceInterfaceGuid), S::Success);
}

TEST_F(SimulatedBusTest, ListenersHearArrivalsAndRemovals) {
    Recorder seen;
    auto token = bus().Subscribe([&](bool arrival, const Guid&, const std::string& path) {
        seen.Add((arrival ? "+" : "-") + path);
    });
    auto device = bus().Plug();
    bus().Unplug(device);
    bus().Unplug(device);  // a second unplug does nothing
    bus().Unsubscribe(token);
    EXPECT_EQ(seen.Entries(), (std::vector<std::string>{"+" + device->Path(), "-" + device->Path()}));
}

}  // namespace
}  // namespace Zarel::Testing
