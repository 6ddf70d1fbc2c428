// The C interface's manager destroyed on one thread while its callbacks, on the
// library's threads, call it: until orvo_manager_destroy() returns, every call from a
// callback must find a live manager, whatever kind of event the callback serves.
// Sixteen devices stream heartbeats and lines, and one more is plugged and unplugged
// without pause, so every kind of event is under way when the destruction begins.
// ORVO_DESTROY_ROUNDS sets the rounds per kind (run it long under ASan and TSan).

#include <zarel/orvousb.h>

#include "support/rounds.hpp"
#include "support/sim_fixture.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::Testing {
namespace {

using Clock = std::chrono::steady_clock;

// Fewer by default under Wine, where the whole program is one test of bounded time.
#ifdef _WIN32
constexpr int kDefaultRounds = 4;
#else
constexpr int kDefaultRounds = 20;
#endif

int Rounds() { return RoundsFromEnvironment("ORVO_DESTROY_ROUNDS", kDefaultRounds); }

// What the callback of one round shares with the destroying thread.
struct Round {
    orvo_manager* manager = nullptr;
    orvo_event_kind kind{};
    std::thread::id destroyer;
    std::atomic<bool> entered{false};     // a callback has run on another thread
    std::atomic<bool> holding{false};     // one callback stays in for the destruction
    std::atomic<bool> destroying{false};  // set just before orvo_manager_destroy()
    std::atomic<bool> destroyed{false};   // set when it has returned
    std::atomic<Clock::rep> destroyingSince{0};
    std::atomic<int> callsDuringDestroy{0};
    std::atomic<int> failedCalls{0};
    std::atomic<int> callbacksAfterDestroy{0};
};

// Every function of the manager but start, dispose and destroy, as a callback may call them.
void CallEveryFunction(Round& r) {
    orvo_manager* m = r.manager;
    if (orvo_manager_connected_count(m) < 0 || orvo_manager_attached_count(m) < 0) ++r.failedCalls;
    orvo_device** devices = nullptr;
    std::size_t count = 0;
    if (orvo_manager_connected_devices(m, &devices, &count) != ORVO_OK) ++r.failedCalls;
    for (std::size_t i = 0; i < count; ++i)
        if (orvo_device_id(devices[i]) <= 0) ++r.failedCalls;
    orvo_device_list_free(devices);
    if (orvo_manager_send(m, "S", 1) != ORVO_OK) ++r.failedCalls;
    if (orvo_manager_start(m) != ORVO_OK) ++r.failedCalls;  // started already: does nothing
}

void CallTheManager(void* userData, const orvo_event*);

// Set again from inside the callback: the same callback, so nothing changes.
void SetAgain(Round& r) {
    if (orvo_manager_set_callback(r.manager, r.kind, CallTheManager, &r) != ORVO_OK) ++r.failedCalls;
}

void CallTheManager(void* userData, const orvo_event*) {
    auto& r = *static_cast<Round*>(userData);
    if (r.destroyed) ++r.callbacksAfterDestroy;
    CallEveryFunction(r);
    SetAgain(r);
    if (std::this_thread::get_id() == r.destroyer) return;
    r.entered = true;
    // The first callback on another thread stays until the destruction has been under way
    // for a while, calling the manager all along.
    if (r.holding.exchange(true)) return;
    constexpr auto kHold = std::chrono::milliseconds(30);
    for (;;) {
        const bool destroying = r.destroying;
        CallEveryFunction(r);
        SetAgain(r);
        if (!destroying) {
            std::this_thread::yield();
            continue;
        }
        ++r.callsDuringDestroy;
        if (Clock::now() - Clock::time_point(Clock::duration(r.destroyingSince.load())) > kHold) return;
    }
}

struct KindCase {
    orvo_event_kind kind;
    const char* name;
};

const KindCase kKinds[] = {
    {ORVO_EVENT_DEVICE_CONNECTED, "Connected"},     {ORVO_EVENT_DEVICE_DISCONNECTED, "Disconnected"},
    {ORVO_EVENT_RAW_RECEIVED, "Raw"},               {ORVO_EVENT_LINE_RECEIVED, "Line"},
    {ORVO_EVENT_HEARTBEAT_RECEIVED, "Heartbeat"},   {ORVO_EVENT_PNP_DEVICE_ATTACHED, "Attached"},
    {ORVO_EVENT_PNP_DEVICE_DETACHED, "Detached"},
};

// Writes to the device that has just been unplugged fail: not worth a line each.
void IgnoreDiagnostic(void*, const orvo_diagnostic*) {}

class CapiDestroyTest : public SimBusTest, public ::testing::WithParamInterface<KindCase> {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        orvo_set_diagnostic_handler(IgnoreDiagnostic, nullptr);
    }
    void TearDown() override {
        orvo_set_diagnostic_handler(nullptr, nullptr);
        SimBusTest::TearDown();
    }
};

TEST_P(CapiDestroyTest, CallbacksThatCallTheManagerWhileItIsDestroyedFindItAlive) {
    constexpr int kStreaming = 16;
    const int rounds = Rounds();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::shared_ptr<Sim::VirtualDevice>> devices;
        for (int i = 0; i < kStreaming; ++i) {
            Sim::VirtualDeviceOptions options;
            options.SerialNumber = "S" + std::to_string(i);
            devices.push_back(bus().Plug(options));
            Sim::VirtualClockOptions clock;
            clock.Interval = std::chrono::milliseconds(5);
            devices.back()->StartHeartbeat(clock);
        }
        Round r;
        r.kind = GetParam().kind;
        r.destroyer = std::this_thread::get_id();
        ASSERT_EQ(orvo_manager_create(nullptr, &r.manager), ORVO_OK);
        ASSERT_EQ(orvo_manager_set_callback(r.manager, r.kind, CallTheManager, &r), ORVO_OK);
        ASSERT_EQ(orvo_manager_start(r.manager), ORVO_OK) << orvo_last_error_message();

        // Lines for every streaming device, and one device plugged and unplugged, until
        // the manager is gone.
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop) {
                for (auto& d : devices) d->QueueChunk("L\r");
                for (auto& d : devices) d->WaitUntilInputDrained(kDeadline);
            }
        });
        std::thread plugger([&] {
            Sim::VirtualDeviceOptions options;
            options.SerialNumber = "plugged";
            while (!stop) {
                auto d = bus().Plug(options);
                d->QueueChunk("P\r");
                WaitUntil([&] { return stop || d->IsConfigured(); });
                bus().Unplug(d);
            }
        });

        EXPECT_TRUE(WaitUntil([&] { return r.entered.load(); })) << "no callback ran on a library thread";
        r.destroyingSince = Clock::now().time_since_epoch().count();
        r.destroying = true;
        orvo_manager_destroy(r.manager);
        r.destroyed = true;
        stop = true;
        feeder.join();
        plugger.join();

        EXPECT_GT(r.callsDuringDestroy, 0);
        EXPECT_EQ(r.failedCalls, 0);
        EXPECT_EQ(r.callbacksAfterDestroy, 0);

        // The destroyed manager's connections stay open: unplugged, they close.
        bus().UnplugAll();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CapiDestroyTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zarel::Testing
