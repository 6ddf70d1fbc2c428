#pragma once

// What every subcommand shares: the bus (real or simulated), the manager, and an
// orderly end.

#include "run/event_printer.hpp"
#include "replay/simulation.hpp"

#include <zarel/orvo_usb.hpp>

#include <atomic>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace orvo {

struct BusOptions {
    int simulate = 0;        // virtual heartbeat devices
    SimulatedClock clock;    // their clocks
    std::string replayPath;  // a replay script for one more virtual device
    bool Simulated() const { return simulate > 0 || !replayPath.empty(); }
};

// Ctrl-C before the run had started.
struct RunInterrupted {};

class Session {
public:
    // Opens the replay script and, if it is a file, checks it whole (throws
    // ReplayScriptError); selects the simulated bus when asked to and plugs the
    // virtual devices in. `stopFd` readable (Ctrl-C) cuts the check short: throws
    // RunInterrupted.
    Session(const BusOptions& options, int stopFd);
    // Stops the virtual devices, disposes of the manager and closes every device.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Zarel::OrvoUsb& Manager() { return *manager_; }
    const Zarel::OrvoUsb& Manager() const { return *manager_; }
    // Starts the manager (which connects the attached devices), then the virtual devices.
    void Start();

    bool Simulated() const { return simulated_; }
    // True when the replay script is read from standard input (--replay -).
    bool ReplayReadsStdin() const { return replayReadsStdin_; }
    // True when the replay stopped at a fault of its script (it has been reported).
    bool ReplayFailure() const;
    // The path of the replay device's connection, when there is one.
    std::optional<std::string> ReplayDevicePath() const;
    // Set once the replay script has unplugged its device (never without a replay).
    std::shared_ptr<const std::atomic<bool>> ReplayUnplugged() const;
    std::shared_ptr<Zarel::OrvoUsbDevice> FindDevice(int id) const;
    std::shared_ptr<Zarel::OrvoUsbDevice> FindDeviceByPath(const std::string& path) const;

private:
    bool simulated_;
    bool replayReadsStdin_;
    std::unique_ptr<HeartbeatDevices> heartbeats_;
    std::unique_ptr<ReplayPlayer> replay_;
    std::unique_ptr<Zarel::OrvoUsb> manager_;
};

// "16d0:0f1e sim:1 serial SIM1", with what the backend knows.
std::string DeviceSummary(const Zarel::OrvoUsbDevice& device);
int DeviceId(const std::shared_ptr<Zarel::OrvoUsbDevice>& device);

// When nothing is connected on real hardware: one line on `err` saying why, if it
// can be told (no device, no permission, in use), and how to fix it. True if printed.
bool ExplainMissingDevices(const Session& session, std::ostream& err);

// Which events a printer gets.
struct EventSelection {
    bool devices = true;     // DeviceConnected, DeviceDisconnected
    bool raw = false;        // RawReceived
    bool lines = true;       // LineReceived
    bool heartbeats = true;  // HeartbeatReceived
    bool pnp = true;         // PnPDeviceAttached, PnPDeviceDetached
    std::optional<int> onlyDevice;
    bool clock = false;  // estimate each device's clock; lines and heartbeats carry it
};
void SubscribePrinter(Zarel::OrvoUsb& manager, const std::shared_ptr<EventPrinter>& printer,
                      const EventSelection& selection);

}  // namespace orvo
