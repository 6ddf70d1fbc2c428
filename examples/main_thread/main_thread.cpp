// Events on the host's main thread: the manager is given a SynchronizationQueue, and
// the main thread pumps it, as a GUI host pumps its message loop. Every handler then
// runs on the main thread, whichever library thread raised the event, so the host's
// state needs no lock.
//
//   main_thread [--simulate] [--seconds N]
//
// With --simulate two virtual devices send lines and heartbeats, one of them is then
// unplugged, and the program ends when it has seen all of that.

#include "../common/simulated_devices.hpp"

#include <zarel/zarel.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The host's state: touched by the main thread only.
struct HostState {
    std::map<int, int> linesPerDevice;
    int heartbeats = 0;
    int disconnections = 0;
    bool wrongThread = false;
};

}  // namespace

int main(int argc, char** argv) {
    bool simulate = false;
    int seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--simulate") simulate = true;
        if (arg == "--seconds" && i + 1 < argc) seconds = std::stoi(argv[++i]);
    }

    std::shared_ptr<Zarel::Sim::VirtualDevice> first, second;
    if (simulate) {
        examples::UseSimulatedBus();
        first = examples::PlugTimingDevice("SIM1");
        second = examples::PlugTimingDevice("SIM2");
    }

    const auto mainThread = std::this_thread::get_id();
    HostState state;
    auto onMainThread = [&](const char* event) {
        if (std::this_thread::get_id() == mainThread) return;
        std::fprintf(stderr, "main_thread: %s ran on another thread\n", event);
        state.wrongThread = true;
    };

    // The queue belongs to the thread that constructs it, and must outlive the manager.
    Zarel::SynchronizationQueue mainQueue;
    Zarel::OrvoUsb manager(&mainQueue);

    manager.DeviceConnected.Add([&](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
        onMainThread("DeviceConnected");
        std::printf("device %d connected\n", e.Device->Id);
    });
    manager.DeviceDisconnected.Add([&](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
        onMainThread("DeviceDisconnected");
        ++state.disconnections;
        std::printf("device %d disconnected after %d lines\n", e.Device->Id, state.linesPerDevice[e.Device->Id]);
    });
    manager.LineReceived.Add([&](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
        onMainThread("LineReceived");
        ++state.linesPerDevice[e.Device->Id];
        std::printf("device %d line: %s\n", e.Device->Id, e.Data.c_str());
    });
    manager.HeartbeatReceived.Add([&](Zarel::OrvoUsb&, Zarel::HeartbeatReceivedEventArgs& e) {
        onMainThread("HeartbeatReceived");
        ++state.heartbeats;
        std::printf("device %d time of day: %s\n", e.Device->Id, e.Time.c_str());
    });

    // Start runs on the main thread: its DeviceConnected events need no marshalling.
    try {
        manager.Start();
    } catch (const Zarel::OrvoUsbException& e) {
        std::fprintf(stderr, "main_thread: %s\n", e.what());
        return 1;
    }

    if (simulate) {
        first->QueueChunk("LAP 1\r");
        first->QueueChunk(examples::HeartbeatLine(9, 30, 0, 0));
        second->QueueChunk("LAP 7\r");
        second->QueueChunk("LAP 8\r");
    }

    // The main loop: run what the library's threads handed over, one call at a time.
    // On the simulated bus, the first device is unplugged once it has been heard: its
    // reading thread then raises DeviceDisconnected, which the queue brings here too.
    bool unplugged = false;
    auto done = [&] {
        return simulate && state.linesPerDevice[1] == 1 && state.linesPerDevice[2] == 2 && state.heartbeats == 1 &&
               state.disconnections == 1;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(simulate ? 10 : seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
        mainQueue.RunOne(std::chrono::milliseconds(50));
        if (simulate && !unplugged && state.linesPerDevice[1] == 1 && state.heartbeats == 1) {
            Zarel::Sim::SimulatedBus::Instance().Unplug(first);
            unplugged = true;
        }
    }

    const bool heardAll = done();

    // Shutting down: no more hot-plug passes, close what is still connected (its
    // DeviceDisconnected runs right here; on the queue's own thread Shutdown does not wait
    // for the reading threads, which may be waiting for it), then run what was already on
    // its way, so that no library thread still waits on the queue when it goes.
    manager.Shutdown();
    while (mainQueue.RunOne(std::chrono::milliseconds(50))) {
    }
    mainQueue.Stop();

    if (simulate && !heardAll) std::fprintf(stderr, "main_thread: not every event arrived\n");
    return state.wrongThread || (simulate && !heardAll) ? 1 : 0;
}
