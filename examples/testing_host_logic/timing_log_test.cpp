// Testing a host's own logic without hardware: the test process runs on the library's
// simulated bus, plugs in virtual devices, makes them send bytes, and checks what the
// host logic made of the events and which bytes reached the devices.

#include "timing_log.hpp"

#include "../common/simulated_devices.hpp"

#include <zarel/zarel.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using examples::TimingLog;
using Entry = TimingLog::Entry;
using Entries = std::vector<Entry>;

constexpr auto kDeadline = 10s;  // generous for loaded CI machines and sanitizer builds

class TimingLogTest : public ::testing::Test {
protected:
    // The backend is chosen once per process: before any test touches the library.
    static void SetUpTestSuite() { examples::UseSimulatedBus(); }
    void SetUp() override { bus().Reset(); }
    void TearDown() override {
        manager.Dispose();
        for (const auto& device : manager.GetConnectedDevices()) device->Close();
        bus().Reset();
    }

    static Zarel::Sim::SimulatedBus& bus() { return Zarel::Sim::SimulatedBus::Instance(); }

    // Plugs in `count` devices and starts the manager, which connects them (Id 1, 2, ...).
    std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> StartWith(int count) {
        std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> devices;
        for (int i = 1; i <= count; ++i) devices.push_back(examples::PlugTimingDevice("T" + std::to_string(i)));
        manager.Start();
        EXPECT_EQ(log.ConnectedDevices(), count);  // Start announces its devices before it returns
        return devices;
    }

    Zarel::OrvoUsb manager;
    TimingLog log{manager};
};

TEST_F(TimingLogTest, ALineIsStampedWithTheTimeOfTheHeartbeatBeforeIt) {
    auto devices = StartWith(1);
    devices[0]->QueueChunk(examples::HeartbeatLine(13, 5, 9, 4));
    devices[0]->QueueChunk("BIB 42\r");
    ASSERT_TRUE(log.WaitForEntries(1, kDeadline));
    EXPECT_EQ(log.Entries(), (Entries{{1, "13:05:09.4", "BIB 42"}}));
    EXPECT_EQ(log.LastTime(1), "13:05:09.4");
}

TEST_F(TimingLogTest, ALineBeforeAnyHeartbeatHasNoTime) {
    auto devices = StartWith(1);
    devices[0]->QueueChunk("BIB 7\r");
    ASSERT_TRUE(log.WaitForEntries(1, kDeadline));
    EXPECT_EQ(log.Entries(), (Entries{{1, "", "BIB 7"}}));
    EXPECT_EQ(log.LastTime(1), std::nullopt);
}

TEST_F(TimingLogTest, ALineMayArriveInPieces) {
    auto devices = StartWith(1);
    devices[0]->QueueChunk("BI");
    devices[0]->QueueChunk("B 1");
    devices[0]->QueueChunk("2\r");
    ASSERT_TRUE(log.WaitForEntries(1, kDeadline));
    EXPECT_EQ(log.Entries(), (Entries{{1, "", "BIB 12"}}));
}

TEST_F(TimingLogTest, EachDeviceKeepsItsOwnTime) {
    auto devices = StartWith(2);
    devices[0]->QueueChunk(examples::HeartbeatLine(10, 0, 0, 0));
    devices[1]->QueueChunk(examples::HeartbeatLine(10, 0, 1, 5));
    ASSERT_TRUE(devices[0]->WaitUntilInputDrained(kDeadline));
    ASSERT_TRUE(devices[1]->WaitUntilInputDrained(kDeadline));
    devices[0]->QueueChunk("A\r");
    ASSERT_TRUE(log.WaitForEntries(1, kDeadline));
    devices[1]->QueueChunk("B\r");
    ASSERT_TRUE(log.WaitForEntries(2, kDeadline));
    EXPECT_EQ(log.Entries(), (Entries{{1, "10:00:00.0", "A"}, {2, "10:00:01.5", "B"}}));
}

TEST_F(TimingLogTest, ArmingReachesEveryDevice) {
    auto devices = StartWith(2);
    log.ArmAll();
    for (const auto& device : devices) {
        ASSERT_TRUE(device->WaitForWrites(1, kDeadline));
        EXPECT_EQ(device->Writes(), std::vector<std::string>{"ARM\r"});
    }
    // Each virtual device acknowledges with "O", which the log keeps as a line.
    ASSERT_TRUE(log.WaitForEntries(2, kDeadline));
}

TEST_F(TimingLogTest, ADeviceThatTakesNoDataDoesNotKeepTheOthersFromBeingArmed) {
    auto devices = StartWith(2);
    devices[0]->SetWriteStalled(true);  // its write runs into the 500 ms time-out
    log.ArmAll();                       // prints "Writer->WriteSync failed." and goes on
    ASSERT_TRUE(devices[1]->WaitForWrites(1, kDeadline));
    EXPECT_EQ(devices[1]->Writes(), std::vector<std::string>{"ARM\r"});
    EXPECT_TRUE(devices[0]->Writes().empty());
}

TEST_F(TimingLogTest, AnUnpluggedDeviceLeavesItsLinesInTheLog) {
    auto devices = StartWith(1);
    devices[0]->QueueChunk("BIB 3\r");
    ASSERT_TRUE(log.WaitForEntries(1, kDeadline));
    bus().Unplug(devices[0]);
    ASSERT_TRUE(log.WaitForConnectedDevices(0, kDeadline));
    EXPECT_EQ(log.Entries(), (Entries{{1, "", "BIB 3"}}));
}

}  // namespace
