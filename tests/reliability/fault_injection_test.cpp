// Every USB operation that can fail, failing at each step of an enumeration pass, a
// construction, a read, a send and a close. Whatever failed, the bus is left as the
// live connections need it and no further: a failed or closed connection holds no
// handle and leaves no configuration, every announced connection is closed exactly
// once, and the manager's counts agree with the bus.

#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/sim_fixture.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Zarel::Testing {
namespace {

namespace S = UsbioStatusCode;
using Sim::Operation;
using DevicePtr = std::shared_ptr<OrvoUsbDevice>;
using VirtualPtr = std::shared_ptr<Sim::VirtualDevice>;

constexpr UsbioStatus kSomeFailure = 0xE0001234;

std::string StatusName(UsbioStatus status) {
    switch (status) {
        case S::Success: return "Success";
        case S::AlreadyConfigured: return "AlreadyConfigured";
        case S::DeviceRemoved: return "DeviceRemoved";
        case S::Timeout: return "Timeout";
        case S::NoSuchDeviceInstance: return "NoSuchDeviceInstance";
        case S::DeviceGone: return "DeviceGone";
        case S::NotOpen: return "NotOpen";
        case S::IoError: return "IoError";
        default: return "Other";
    }
}

std::string OperationName(Operation operation) {
    switch (operation) {
        case Operation::Open: return "Open";
        case Operation::GetDeviceDescriptor: return "Descriptor";
        case Operation::SetConfiguration: return "Configuration";
        case Operation::UnconfigureDevice: return "Unconfigure";
        case Operation::BindWriter: return "BindWriter";
        case Operation::BindReader: return "BindReader";
        case Operation::Read: return "Read";
        case Operation::Write: return "Write";
    }
    return "Unknown";
}

// Which connection the manager announced and closed, and how often. Declared before the
// manager that it watches, so that it outlives every handler call.
class ManagerLog {
public:
    void Watch(OrvoUsb& manager) {
        manager.DeviceConnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) { seen_.Add({true, e.Device}); });
        manager.DeviceDisconnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) { seen_.Add({false, e.Device}); });
    }

    std::vector<DevicePtr> Announced() const { return Of(true, seen_.Entries()); }
    std::vector<int> AnnouncedIds() const {
        std::vector<int> ids;
        for (const auto& device : Announced()) ids.push_back(device->Id);
        return ids;
    }
    int Disconnections(const DevicePtr& device) const {
        return static_cast<int>(std::ranges::count(Of(false, seen_.Entries()), device));
    }

    // Every announced connection was announced once and, within the deadline, closed once.
    void ExpectEachClosedOnce() const {
        seen_.WaitUntil([](const std::vector<Sighting>& seen) {
            const auto closed = Of(false, seen);
            return std::ranges::all_of(Of(true, seen),
                                       [&](const DevicePtr& d) { return std::ranges::count(closed, d) > 0; });
        });
        const auto seen = seen_.Entries();
        const auto announced = Of(true, seen);
        const auto closed = Of(false, seen);
        for (const auto& device : std::set<DevicePtr>(announced.begin(), announced.end())) {
            EXPECT_EQ(std::ranges::count(announced, device), 1) << "connection " << device->Id << " announced again";
            EXPECT_EQ(std::ranges::count(closed, device), 1) << "connection " << device->Id;
        }
        for (const auto& device : std::set<DevicePtr>(closed.begin(), closed.end()))
            EXPECT_NE(std::ranges::count(announced, device), 0) << "connection " << device->Id << " closed unannounced";
    }

private:
    using Sighting = std::pair<bool, DevicePtr>;  // connected (else disconnected), the connection
    static std::vector<DevicePtr> Of(bool connected, const std::vector<Sighting>& seen) {
        std::vector<DevicePtr> devices;
        for (const auto& [c, device] : seen)
            if (c == connected) devices.push_back(device);
        return devices;
    }

    EventRecorder<Sighting> seen_;
};

class FaultTest : public SimBusTest {
protected:
    // Plugged devices, in plug order.
    std::vector<VirtualPtr> devices;

    void Plug(int count) {
        for (int i = 0; i < count; ++i) devices.push_back(bus().Plug());
    }

    // The bus shows exactly what the live connections hold: three handles and the
    // configuration for each, nothing for any other device. `refused` lists devices that
    // refused to be unconfigured, and so stay configured with no handle.
    static void ExpectBusMatches(const OrvoUsb& manager, const std::vector<VirtualPtr>& plugged,
                                 const std::vector<VirtualPtr>& refused = {}) {
        const auto live = manager.GetConnectedDevices();
        EXPECT_EQ(manager.ConnectedDevicesCount(), static_cast<int>(live.size()));
        for (const auto& device : plugged) {
            const bool connected = std::any_of(live.begin(), live.end(), [&](const DevicePtr& c) {
                return c->Info().Path == device->Path() && !c->IsClosed();
            });
            const bool stuck = std::find(refused.begin(), refused.end(), device) != refused.end();
            EXPECT_EQ(device->OpenHandleCount(), connected ? 3 : 0) << device->Path();
            EXPECT_EQ(device->IsConfigured(), connected || stuck) << device->Path();
        }
    }

    // Unplugs everything: each announced connection closes exactly once, no handle stays.
    void ExpectCleanEnd(OrvoUsb& manager, const ManagerLog& log) {
        bus().Reset();
        log.ExpectEachClosedOnce();
        EXPECT_TRUE(WaitUntil([&] { return manager.ConnectedDevicesCount() == 0; }));
        for (const auto& device : devices) EXPECT_EQ(device->OpenHandleCount(), 0) << device->Path();
    }
};

// ---------------------------------------------------------------------------------------
// An enumeration pass over three devices, one of which fails at one step.

struct PassFault {
    bool deviceList;  // the snapshot fails; else `operation` of device `position`
    Operation operation;
    UsbioStatus status;
    int position;
};

void PrintTo(const PassFault& f, std::ostream* out) {
    if (f.deviceList)
        *out << "device list fails";
    else
        *out << OperationName(f.operation) << " fails with " << StatusName(f.status) << " at device " << f.position;
}

class PassFaultTest : public FaultTest, public ::testing::WithParamInterface<PassFault> {};

TEST_P(PassFaultTest, OnlyTheFailedDeviceIsLeftOutAndAFaultlessPassTakesItIn) {
    const auto fault = GetParam();
    Plug(3);
    ManagerLog log;
    OrvoUsb manager;
    log.Watch(manager);

    if (fault.deviceList) {
        bus().FailNextDeviceList();
        try {
            manager.Start();
            FAIL() << "Start succeeded";
        } catch (const OrvoUsbException& e) {
            EXPECT_STREQ(e.what(), "Unable to create device list. CreateDeviceList returned NULL.");
        }
        EXPECT_EQ(manager.AttachedDevicesCount(), 0);
        EXPECT_TRUE(log.AnnouncedIds().empty());
    } else {
        devices[fault.position]->FailNext(fault.operation, fault.status);
        manager.Start();
        const bool probeFailed = fault.operation == Operation::Open;
        const bool passEnded = probeFailed && fault.status == S::NoSuchDeviceInstance;
        // A probe that says "no such device" ends the pass there; another failed probe
        // skips the index; a failed construction leaves the device attached only.
        const int attached = passEnded ? fault.position : probeFailed ? 2 : 3;
        const int connected = passEnded ? fault.position : 2;
        EXPECT_EQ(manager.AttachedDevicesCount(), attached);
        EXPECT_EQ(manager.ConnectedDevicesCount(), connected);
        std::vector<int> ids;
        for (int id = 1; id <= connected; ++id) ids.push_back(id);
        EXPECT_EQ(log.AnnouncedIds(), ids);
    }
    ExpectBusMatches(manager, devices);

    // The next pass, with nothing failing, connects what was left out, with new Ids.
    const int before = manager.ConnectedDevicesCount();
    manager.Dispose();
    manager.Start();
    EXPECT_EQ(manager.AttachedDevicesCount(), 3);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 3);
    std::vector<int> ids;
    for (int id = 1; id <= 3; ++id) ids.push_back(id);
    EXPECT_EQ(log.AnnouncedIds(), ids) << "had " << before;
    ExpectBusMatches(manager, devices);
    ExpectCleanEnd(manager, log);
}

std::vector<PassFault> PassFaults() {
    std::vector<PassFault> faults{{true, Operation::Open, 0, 0}};
    for (int position = 0; position < 3; ++position) {
        for (UsbioStatus status : {S::DeviceGone, S::Timeout, kSomeFailure, S::NoSuchDeviceInstance})
            faults.push_back({false, Operation::Open, status, position});
        for (Operation operation : {Operation::GetDeviceDescriptor, Operation::SetConfiguration, Operation::BindWriter,
                                    Operation::BindReader})
            for (UsbioStatus status : {S::DeviceGone, S::AlreadyConfigured, kSomeFailure})
                faults.push_back({false, operation, status, position});
    }
    return faults;
}

INSTANTIATE_TEST_SUITE_P(EachStep, PassFaultTest, ::testing::ValuesIn(PassFaults()), [](const auto& info) {
    const auto& f = info.param;
    if (f.deviceList) return std::string("DeviceList");
    return OperationName(f.operation) + StatusName(f.status) + "AtDevice" + std::to_string(f.position);
});

// ---------------------------------------------------------------------------------------
// One construction, failing at each of its steps; when its undoing is refused as well,
// the device keeps the configuration and nothing else.

struct ConstructionFault {
    Operation operation;
    UsbioStatus status;
    const char* message;
    bool unconfigureRefused;
};

void PrintTo(const ConstructionFault& f, std::ostream* out) {
    *out << OperationName(f.operation) << " fails with " << StatusName(f.status)
         << (f.unconfigureRefused ? ", unconfigure refused" : "");
}

class ConstructionFaultTest : public FaultTest, public ::testing::WithParamInterface<ConstructionFault> {};

TEST_P(ConstructionFaultTest, ThrowsAndReleasesEverythingItAcquired) {
    const auto fault = GetParam();
    Plug(1);
    auto& device = *devices[0];
    device.FailNext(fault.operation, fault.status);
    if (fault.unconfigureRefused) device.FailNext(Operation::UnconfigureDevice, fault.status);
    int raised = 0;
    try {
        OrvoUsbDevice::Create(
            0, CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid), OrvoDeviceInterfaceGuid,
            [&](const DevicePtr& connection) {
                connection->DeviceDisconnected.Add([&](OrvoUsbDevice&, DeviceChangedEventArgs&) { ++raised; });
            });
        FAIL() << "construction succeeded";
    } catch (const OrvoUsbException& e) {
        EXPECT_STREQ(e.what(), fault.message);
    }
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(device.OpenHandleCount(), 0);
    EXPECT_EQ(device.IsConfigured(), fault.unconfigureRefused);
}

std::vector<ConstructionFault> ConstructionFaults() {
    const std::pair<Operation, const char*> steps[] = {
        {Operation::Open, "usbIo->Open() failed."},
        {Operation::GetDeviceDescriptor, "usbIo->GetDeviceDescriptor() failed."},
        {Operation::SetConfiguration, "Error on configuring device."},
        {Operation::BindWriter, "writer->Bind() failed."},
        {Operation::BindReader, "reader->Bind() failed."}};
    std::vector<ConstructionFault> faults;
    for (const auto& [operation, message] : steps)
        for (UsbioStatus status : {S::DeviceGone, kSomeFailure}) faults.push_back({operation, status, message, false});
    faults.push_back({Operation::BindWriter, S::DeviceGone, "writer->Bind() failed.", true});
    faults.push_back({Operation::BindReader, kSomeFailure, "reader->Bind() failed.", true});
    return faults;
}

INSTANTIATE_TEST_SUITE_P(EachStep, ConstructionFaultTest, ::testing::ValuesIn(ConstructionFaults()),
                         [](const auto& info) {
                             const auto& f = info.param;
                             return OperationName(f.operation) + StatusName(f.status) +
                                    (f.unconfigureRefused ? "UnconfigureRefused" : "");
                         });

TEST_F(FaultTest, ASubscriberThatFailsDuringConstructionUndoesIt) {
    Plug(1);
    EXPECT_THROW(OrvoUsbDevice::Create(0, CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid), OrvoDeviceInterfaceGuid,
                                       [](const DevicePtr&) { throw std::runtime_error("host"); }),
                 std::runtime_error);
    EXPECT_EQ(devices[0]->OpenHandleCount(), 0);
    EXPECT_FALSE(devices[0]->IsConfigured());
}

// ---------------------------------------------------------------------------------------
// Reads that fail: once or again and again, as a scripted read result or as a fault
// before the read. A device-gone status closes the connection; anything else is retried.

struct ReadFault {
    bool scripted;  // QueueReadStatus; else FailNext(Read)
    UsbioStatus status;
    int times;
};

void PrintTo(const ReadFault& f, std::ostream* out) {
    *out << (f.scripted ? "read result " : "read fault ") << StatusName(f.status) << " x" << f.times;
}

class ReadFaultTest : public FaultTest, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(ReadFaultTest, GoneClosesOnceAnythingElseIsRetried) {
    const auto fault = GetParam();
    Plug(1);
    auto& device = *devices[0];
    // Before Start, so that they meet the connection's first reads.
    if (fault.scripted)
        for (int i = 0; i < fault.times; ++i) device.QueueReadStatus(fault.status);
    else
        device.FailNext(Operation::Read, fault.status, fault.times);
    device.QueueChunk("after\r");

    Recorder lines;
    ManagerLog log;
    OrvoUsb manager;
    log.Watch(manager);
    manager.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs& e) { lines.Add(e.Data); });
    manager.Start();
    ASSERT_EQ(log.Announced().size(), 1u);
    const auto connection = log.Announced()[0];

    const bool gone = fault.status == S::DeviceGone || fault.status == S::DeviceRemoved;
    if (gone) {
        EXPECT_TRUE(WaitUntil([&] { return log.Disconnections(connection) == 1; }));
        EXPECT_TRUE(connection->IsClosed());
        EXPECT_EQ(lines.Size(), 0u);
        ExpectBusMatches(manager, devices);
        // Still plugged: the next pass connects it again.
        manager.Dispose();
        manager.Start();
        EXPECT_EQ(log.AnnouncedIds(), (std::vector<int>{1, 2}));
        EXPECT_TRUE(lines.WaitFor("after"));
    } else {
        EXPECT_TRUE(lines.WaitFor("after"));
        EXPECT_FALSE(connection->IsClosed());
        EXPECT_EQ(log.Disconnections(connection), 0);
    }
    ExpectBusMatches(manager, devices);
    ExpectCleanEnd(manager, log);
}

std::vector<ReadFault> ReadFaults() {
    std::vector<ReadFault> faults;
    for (bool scripted : {true, false})
        for (UsbioStatus status :
             {S::Timeout, S::IoError, S::NotOpen, kSomeFailure, S::Success, S::DeviceGone, S::DeviceRemoved})
            if (scripted || status != S::Success)  // a fault is a failure
                faults.push_back({scripted, status, status == S::DeviceGone || status == S::DeviceRemoved ? 1 : 5});
    return faults;
}

INSTANTIATE_TEST_SUITE_P(EachStatus, ReadFaultTest, ::testing::ValuesIn(ReadFaults()), [](const auto& info) {
    return std::string(info.param.scripted ? "Scripted" : "Fault") + StatusName(info.param.status);
});

// ---------------------------------------------------------------------------------------
// A command to three devices, whose write fails on one of them.

struct WriteFault {
    UsbioStatus status;  // 0: the endpoint stalls, so the write times out
    int position;
};

void PrintTo(const WriteFault& f, std::ostream* out) {
    *out << (f.status ? StatusName(f.status) : std::string("stall")) << " at device " << f.position;
}

class WriteFaultTest : public FaultTest, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaultTest, TheFailureIsReportedAndTheOthersStillReceive) {
    const auto fault = GetParam();
    Plug(3);
    ManagerLog log;
    OrvoUsb manager;
    log.Watch(manager);
    manager.Start();
    auto& failing = *devices[fault.position];
    if (fault.status == 0)
        failing.SetWriteStalled(true);
    else
        failing.FailNext(Operation::Write, fault.status);

    ::testing::internal::CaptureStdout();
    manager.Send("first");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Writer->WriteSync failed.\n");
    failing.SetWriteStalled(false);
    manager.Send("second");

    for (const auto& device : devices) {
        if (device.get() == &failing)
            EXPECT_EQ(device->Writes(), std::vector<std::string>{"second\r"});
        else
            EXPECT_EQ(device->Writes(), (std::vector<std::string>{"first\r", "second\r"}));
    }
    EXPECT_EQ(manager.ConnectedDevicesCount(), 3);
    ExpectBusMatches(manager, devices);
    ExpectCleanEnd(manager, log);
}

std::vector<WriteFault> WriteFaults() {
    std::vector<WriteFault> faults;
    for (int position = 0; position < 3; ++position)
        for (UsbioStatus status : {S::Timeout, S::DeviceGone, kSomeFailure}) faults.push_back({status, position});
    faults.push_back({0, 1});
    return faults;
}

INSTANTIATE_TEST_SUITE_P(EachDevice, WriteFaultTest, ::testing::ValuesIn(WriteFaults()), [](const auto& info) {
    return (info.param.status ? StatusName(info.param.status) : std::string("Stalled")) + "AtDevice" +
           std::to_string(info.param.position);
});

// ---------------------------------------------------------------------------------------
// A close whose unconfiguration the device refuses: by the host, or by the reading
// thread after a device-gone read. The close completes all the same.

struct CloseFault {
    bool byHost;
    UsbioStatus status;
};

void PrintTo(const CloseFault& f, std::ostream* out) {
    *out << (f.byHost ? "host close" : "reading thread close") << ", unconfigure fails with " << StatusName(f.status);
}

class CloseFaultTest : public FaultTest, public ::testing::WithParamInterface<CloseFault> {};

TEST_P(CloseFaultTest, ReleasesEveryHandleAndReportsOnce) {
    const auto fault = GetParam();
    Plug(2);
    ManagerLog log;
    OrvoUsb manager;
    log.Watch(manager);
    manager.Start();
    const auto connection = manager.GetConnectedDevices().at(0);
    auto& device = *devices[0];
    device.FailNext(Operation::UnconfigureDevice, fault.status);
    if (fault.byHost) {
        connection->Close();
        EXPECT_EQ(log.Disconnections(connection), 1);
    } else {
        device.QueueReadStatus(S::DeviceGone);
        EXPECT_TRUE(WaitUntil([&] { return log.Disconnections(connection) == 1; }));
    }
    connection->Close();  // a second close does nothing
    EXPECT_EQ(log.Disconnections(connection), 1);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);
    // The refusal leaves the configuration, which keeps the device from being connected
    // again until it is replugged; the other device is not affected.
    ExpectBusMatches(manager, devices, {devices[0]});
    manager.Dispose();
    manager.Start();
    EXPECT_EQ(manager.AttachedDevicesCount(), 2);
    EXPECT_EQ(manager.ConnectedDevicesCount(), 1);
    ExpectCleanEnd(manager, log);
}

INSTANTIATE_TEST_SUITE_P(EachCloser, CloseFaultTest,
                         ::testing::Values(CloseFault{true, S::DeviceGone}, CloseFault{true, kSomeFailure},
                                           CloseFault{false, S::DeviceGone}, CloseFault{false, kSomeFailure}),
                         [](const auto& info) {
                             return std::string(info.param.byHost ? "Host" : "ReadingThread") +
                                    StatusName(info.param.status);
                         });

}  // namespace
}  // namespace Zarel::Testing
