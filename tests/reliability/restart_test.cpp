// "Close, then start a new manager" always works: hot-plug following is one per process,
// so a manager that has been shut down or disposed, from one of its own handlers on any
// library thread, must have let go of it by the time that call returns. Sixteen devices
// stream and one is plugged and unplugged without pause meanwhile. ORVO_RESTART_ROUNDS
// sets the rounds (run it long under the sanitizers).

#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>

#include "support/rounds.hpp"
#include "support/sim_fixture.hpp"

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Zarel::Testing {
namespace {

// Fewer by default under Wine, where the whole program is one test of bounded time.
#ifdef _WIN32
constexpr int kDefaultRounds = 14;
#else
constexpr int kDefaultRounds = 42;
#endif

int Rounds() { return RoundsFromEnvironment("ORVO_RESTART_ROUNDS", kDefaultRounds); }

// The kind of event whose handler ends the manager: a different one each round.
enum class Kind { Connected, Disconnected, Raw, Line, Heartbeat, Attached, Detached, Count };

struct Ending {
    const char* name;
    void (*end)(OrvoUsb&);
};

const Ending kEndings[] = {{"Shutdown", [](OrvoUsb& m) { m.Shutdown(); }},
                           {"Dispose", [](OrvoUsb& m) { m.Dispose(); }}};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class RestartTest : public SimBusTest, public ::testing::WithParamInterface<Ending> {
protected:
    const std::thread::id main_ = std::this_thread::get_id();  // Start's pass: not a library thread
};

TEST_P(RestartTest, AManagerEndedFromItsOwnHandlerLetsTheNextOneStart) {
    std::vector<std::shared_ptr<Sim::VirtualDevice>> streaming;
    for (int i = 0; i < 16; ++i) {
        Sim::VirtualDeviceOptions options;
        options.SerialNumber = "S" + std::to_string(i);
        streaming.push_back(bus().Plug(options));
        Sim::VirtualClockOptions clock;
        clock.Interval = std::chrono::milliseconds(2);
        streaming.back()->StartHeartbeat(clock);
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop) {
            for (auto& d : streaming) d->QueueChunk("L\r");
            // Between managers nobody reads: a short wait, then the next look at stop.
            for (auto& d : streaming) d->WaitUntilInputDrained(std::chrono::milliseconds(100));
        }
    });
    std::thread plugger([&] {
        Sim::VirtualDeviceOptions options;
        options.SerialNumber = "plugged";
        while (!stop) {
            auto d = bus().Plug(options);
            WaitUntil([&] { return stop || d->IsConfigured(); }, std::chrono::milliseconds(200));
            bus().Unplug(d);
        }
    });

    const int rounds = Rounds();
    int failedStarts = 0;
    std::string firstFailure;
    for (int round = 0; round < rounds; ++round) {
        const auto ender = static_cast<Kind>(round % static_cast<int>(Kind::Count));
        auto manager = std::make_unique<OrvoUsb>();
        std::atomic<bool> ended{false};
        std::atomic<bool> ending{false};
        OrvoUsb& m = *manager;
        auto handle = [&, ender](Kind kind) {
            if (kind != ender || std::this_thread::get_id() == main_ || ending.exchange(true)) return;
            GetParam().end(m);
            ended = true;
        };
        m.DeviceConnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) { handle(Kind::Connected); });
        m.DeviceDisconnected.Add([&](OrvoUsb&, DeviceChangedEventArgs&) { handle(Kind::Disconnected); });
        m.RawReceived.Add([&](OrvoUsb&, DataReceivedEventArgs&) { handle(Kind::Raw); });
        m.LineReceived.Add([&](OrvoUsb&, DataReceivedEventArgs&) { handle(Kind::Line); });
        m.HeartbeatReceived.Add([&](OrvoUsb&, HeartbeatReceivedEventArgs&) { handle(Kind::Heartbeat); });
        m.PnPDeviceAttached.Add([&](OrvoUsb&, EventArgs&) { handle(Kind::Attached); });
        m.PnPDeviceDetached.Add([&](OrvoUsb&, EventArgs&) { handle(Kind::Detached); });
        try {
            m.Start();
        } catch (const OrvoUsbException& e) {
            if (failedStarts++ == 0) firstFailure = "round " + std::to_string(round) + ": " + e.what();
            continue;
        }
        EXPECT_TRUE(WaitUntil([&] { return ended.load(); })) << "round " << round << ": no handler ended the manager";
        // The devices the disposed manager still holds stay open: closed before the next.
        for (auto& device : m.GetConnectedDevices()) device->Close();
        manager.reset();
    }
    stop = true;
    feeder.join();
    plugger.join();
    EXPECT_EQ(failedStarts, 0) << firstFailure;
}

INSTANTIATE_TEST_SUITE_P(BothEndings, RestartTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Zarel::Testing
