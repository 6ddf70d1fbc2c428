#include <zarel/diagnostics.hpp>
#include <zarel/orvo_usb_device.hpp>

#include "support/sim_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace Zarel::Testing {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

double Seconds(nanoseconds d) { return duration<double>(d).count(); }

// The difference of two times of day, across midnight: within [-12 h, 12 h).
double DayDifference(nanoseconds a, nanoseconds b) {
    double d = std::fmod(Seconds(a - b), 86400.0);
    return d >= 43200 ? d - 86400 : d < -43200 ? d + 86400 : d;
}

// The least delay of the latest `heartbeats`: those an estimate of that many rests on.
double CommonDelay(const std::vector<double>& deliveries, int heartbeats) {
    const auto n = std::min(deliveries.size(), static_cast<std::size_t>(std::max(heartbeats, 1)));
    return *std::min_element(deliveries.end() - static_cast<std::ptrdiff_t>(n), deliveries.end());
}

class DeviceClockTest : public SimBusTest {
protected:
    void TearDown() override {
        SetDiagnosticHandler({});
        SimBusTest::TearDown();
    }
    static std::shared_ptr<OrvoUsbDevice> Connect(const OrvoUsbDevice::BeforeReading& subscribe) {
        auto list = CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
        return OrvoUsbDevice::Create(0, list, OrvoDeviceInterfaceGuid, subscribe);
    }
};

// A device whose clock is 3.25 s ahead and gains 150 ppm, a heartbeat every 10 ms with
// up to 2 ms of delay: every line's estimated device time lies within the reported
// bound of what the device's clock truly said when the line was read, the delivery delay
// common to the heartbeats it rests on aside (the estimate cannot see it; the heartbeats
// measure it here: a loaded host that falls behind raises it for a while).
TEST_F(DeviceClockTest, EstimatedDeviceTimeOfEveryLineWithinTheReportedBound) {
    auto device = bus().Plug();
    Sim::VirtualClockOptions clock;
    clock.Offset = std::chrono::milliseconds(3250);
    clock.DriftPpm = 150;
    clock.Jitter = std::chrono::milliseconds(2);
    clock.Interval = std::chrono::milliseconds(10);
    clock.ChunkBytes = 16;  // one read a heartbeat: its read time is when it arrived
    constexpr int kSettled = 20;  // heartbeats before the judged lines
    constexpr int kFitted = 3;    // heartbeats in an estimate that is judged: its drift is fitted
    constexpr int kLines = 60;

    Recorder tally;  // "heartbeat" and "line", as the reading thread saw them
    std::mutex mutex;
    std::vector<double> deliveries;  // per heartbeat: how late it was read, seconds
    std::vector<double> excess;      // per line: |error| - uncertainty - common delay, seconds
    int seen = 0;  // lines
    int judged = 0;
    bool stopped = false;
    auto connection = Connect([&](const std::shared_ptr<OrvoUsbDevice>& c) {
        c->StartClockEstimate();
        c->HeartbeatReceived.Add([&](OrvoUsbDevice&, HeartbeatReceivedEventArgs& e) {
            std::lock_guard lock(mutex);
            if (stopped) return;  // the truth is gone with the device's heartbeat
            const auto truth = device->ClockTimeOfDay(e.ReadTime);
            ASSERT_TRUE(truth);
            EXPECT_EQ(e.Time.size(), 10u);
            deliveries.push_back(DayDifference(*truth, e.DeviceTime));
            tally.Add("heartbeat");
        });
        c->LineReceived.Add([&](OrvoUsbDevice& sender, DataReceivedEventArgs& e) {
            std::lock_guard lock(mutex);
            const auto estimate = sender.ClockEstimate(e.ReadTime);
            const auto truth = device->ClockTimeOfDay(e.ReadTime);
            ASSERT_TRUE(estimate && truth);
            if (estimate->Heartbeats >= kFitted && ++seen > kSettled / 2) {
                // Less a tick: the heartbeats' counts, and so the measured delays, are truncated to one.
                excess.push_back(std::abs(DayDifference(estimate->DeviceTimeOfDay, *truth)) -
                                 Seconds(estimate->Uncertainty) - CommonDelay(deliveries, estimate->Heartbeats) -
                                 1e-4);
                ++judged;
            }
            tally.Add("line");
        });
    });
    device->StartHeartbeat(clock);
    // A line after every other heartbeat, whenever this thread gets to it.
    for (int i = 0; i < kSettled + 2 * kLines; i += 2) {
        ASSERT_TRUE(tally.WaitFor("heartbeat", static_cast<std::size_t>(i + 1)));
        device->QueueChunk("LINE\r");
    }
    ASSERT_TRUE(tally.WaitFor("line", kSettled / 2 + kLines));
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    device->StopHeartbeat();
    connection->Close();

    std::lock_guard lock(mutex);
    ASSERT_GE(judged, kLines / 2);
    EXPECT_GE(*std::min_element(deliveries.begin(), deliveries.end()), 0.0);
    for (double e : excess) EXPECT_LE(e, 0.0);
    const auto estimate = connection->ClockEstimate();
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(Seconds(estimate->OffsetFromUtc) + CommonDelay(deliveries, estimate->Heartbeats), 3.25,
                0.05 + Seconds(estimate->Uncertainty));
}

// Setting the device's clock restarts the estimate and tells the diagnostic handler,
// with the device's Id.
TEST_F(DeviceClockTest, ClockSetIsReportedAndTheEstimateFollows) {
    EventRecorder<std::pair<int, std::string>> steps;  // the device's Id, the message
    SetDiagnosticHandler([&](const Diagnostic& d) {
        if (d.Kind == DiagnosticKind::ClockStep) steps.Add({d.DeviceId, std::string(d.Message)});
    });
    auto device = bus().Plug();
    Sim::VirtualClockOptions clock;
    clock.Interval = std::chrono::milliseconds(20);
    clock.StepAfter = std::chrono::milliseconds(300);
    clock.ChunkBytes = 16;  // one read a heartbeat, which a loaded host keeps up with
    clock.StepBy = std::chrono::seconds(-5);
    auto connection = Connect([](const std::shared_ptr<OrvoUsbDevice>& c) {
        c->Id = 7;
        c->StartClockEstimate();
    });
    device->StartHeartbeat(clock);
    ASSERT_TRUE(steps.WaitForSize(1));
    const auto [id, message] = steps.Entries().front();
    EXPECT_EQ(id, 7);
    double by = 0;
    EXPECT_EQ(std::sscanf(message.c_str(), "The device's clock was set by %lf s;", &by), 1) << message;
    EXPECT_NEAR(by, -5, 0.05) << message;
    EXPECT_TRUE(message.ends_with(" s; its clock estimate restarted.")) << message;
    const auto now = std::chrono::steady_clock::now();
    const auto estimate = connection->ClockEstimate(now);
    ASSERT_TRUE(estimate);
    EXPECT_LT(std::abs(DayDifference(estimate->DeviceTimeOfDay, *device->ClockTimeOfDay(now))), 0.5);
    device->StopHeartbeat();
    connection->Close();
}

// No estimate is kept unless asked for; the events carry the read time and the exact
// count all the same.
TEST_F(DeviceClockTest, EstimateOnlyWhileAskedEventsAlwaysCarryTheirTimes) {
    auto device = bus().Plug();
    Recorder events;
    std::atomic<std::int64_t> ticks{0};
    std::atomic<std::chrono::steady_clock::time_point> rawTime{};
    auto connection = Connect([&](const std::shared_ptr<OrvoUsbDevice>& c) {
        c->RawReceived.Add([&](OrvoUsbDevice&, DataReceivedEventArgs& e) { rawTime = e.ReadTime; });
        c->HeartbeatReceived.Add([&](OrvoUsbDevice&, HeartbeatReceivedEventArgs& e) {
            ticks = e.DeviceTime.count();
            events.Add(e.Time);
        });
    });
    ASSERT_TRUE(device->WaitForBlockedRead(kDeadline));
    const auto before = std::chrono::steady_clock::now();
    device->QueueChunk("ORVO: -10000\r");
    ASSERT_TRUE(events.WaitForSize(1));
    EXPECT_EQ(ticks, -10000);
    EXPECT_EQ(events.Entries().front(), "00:00:-01.0");
    EXPECT_GE(rawTime.load(), before);
    EXPECT_LE(rawTime.load(), std::chrono::steady_clock::now());
    EXPECT_FALSE(connection->ClockEstimate());

    connection->StartClockEstimate();
    connection->StartClockEstimate();
    device->QueueChunk("ORVO: 471094000\r");
    ASSERT_TRUE(events.WaitForSize(2));
    connection->StopClockEstimate();
    ASSERT_TRUE(connection->ClockEstimate());  // one start still stands
    EXPECT_EQ(connection->ClockEstimate()->Heartbeats, 1);
    connection->StopClockEstimate();
    EXPECT_FALSE(connection->ClockEstimate());
    connection->Close();
}

}  // namespace
}  // namespace Zarel::Testing
