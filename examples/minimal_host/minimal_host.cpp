// A minimal host: starts the device manager, prints the lines and heartbeats of every
// connected timing device, sends them one command, and ends everything: hot-plug, every
// connection, then the manager. What the library notices along the way (a failed
// write, a handler's dropped exception, a device it could not connect) goes to stderr
// through the diagnostic hook.
//
//   minimal_host [--simulate] [--seconds N] [COMMAND]
//
// Without --simulate it talks to the attached devices (on Linux see README.md for the
// udev rule that gives you access to them) and listens for N seconds, 3 by default.
// With --simulate it runs on the simulated bus with one virtual device and ends as
// soon as that device has acknowledged the command.

#include "../common/simulated_devices.hpp"

#include <zarel/zarel.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Handlers run on the library's threads, so what they share is guarded.
std::mutex mutex;
std::condition_variable changed;
bool acknowledged = false;

void Print(const std::string& text) {
    std::lock_guard lock(mutex);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool simulate = false;
    int seconds = 3;
    std::string command = "STATUS";  // the command set is the device's; any text will do here
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--simulate")
            simulate = true;
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::stoi(argv[++i]);
        else
            command = arg;
    }

    std::shared_ptr<Zarel::Sim::VirtualDevice> virtualDevice;
    if (simulate) {
        examples::UseSimulatedBus();
        virtualDevice = examples::PlugTimingDevice("SIM1");
        virtualDevice->QueueChunk("READY\r");
        virtualDevice->QueueChunk(examples::HeartbeatLine(13, 5, 9, 4));
    }

    // Without a hook the library would print only a failed write, on stdout.
    Zarel::SetDiagnosticHandler([](const Zarel::Diagnostic& d) {
        std::fprintf(stderr, "minimal_host: %s: %.*s\n", std::string(Zarel::DiagnosticKindName(d.Kind)).c_str(),
                     static_cast<int>(d.Message.size()), d.Message.data());
    });

    Zarel::OrvoUsb manager;
    manager.DeviceConnected.Add([](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
        Print("device " + std::to_string(e.Device->Id) + " connected");
    });
    manager.DeviceDisconnected.Add([](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
        Print("device " + std::to_string(e.Device->Id) + " disconnected");
    });
    manager.LineReceived.Add([](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
        Print("device " + std::to_string(e.Device->Id) + " line: " + e.Data);
        if (e.Data == "O") {
            std::lock_guard lock(mutex);
            acknowledged = true;
            changed.notify_all();
        }
    });
    manager.HeartbeatReceived.Add([](Zarel::OrvoUsb&, Zarel::HeartbeatReceivedEventArgs& e) {
        Print("device " + std::to_string(e.Device->Id) + " time of day: " + e.Time);
    });

    try {
        manager.Start();  // connects the attached devices; DeviceConnected runs on this thread
    } catch (const Zarel::OrvoUsbException& e) {
        std::fprintf(stderr, "minimal_host: %s\n", e.what());
        return 1;
    }
    Print(std::to_string(manager.AttachedDevicesCount()) + " attached, " +
          std::to_string(manager.ConnectedDevicesCount()) + " connected");

    manager.Send(command);  // a carriage return is added; every connected device gets it

    bool ok = true;
    {
        std::unique_lock lock(mutex);
        if (simulate)
            ok = changed.wait_for(lock, std::chrono::seconds(10), [] { return acknowledged; });
        else
            changed.wait_for(lock, std::chrono::seconds(seconds), [] { return false; });
    }

    // Ending everything: hot-plug follow-up ends, every connection closes and its reading
    // thread is waited for; the manager goes at the end of main.
    manager.Shutdown();
    if (!ok) std::fprintf(stderr, "minimal_host: the device did not acknowledge \"%s\"\n", command.c_str());
    return ok ? 0 : 1;
}
