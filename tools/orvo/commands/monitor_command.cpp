#include "commands/exit_codes.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"
#include "run/run_frame.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

struct MonitorOptions {
    CommonOptions common;
    bool raw = false;
    bool clock = false;
    bool noInput = false;
    std::optional<int> device;      // where typed lines go; all devices if absent
    std::optional<double> duration;  // seconds
    std::optional<std::int64_t> count;
};

// A replay is over once its device has disconnected and, when the script unplugged
// it, the hot-plug removal has been reported as well, or a grace time has passed
// (its order against the disconnection is free).
class ReplayEnd {
public:
    static constexpr auto Grace = std::chrono::seconds(2);

    void Disconnected(bool unplugged) {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        gone_ = Clock::now();
        unplugged_ = unplugged;
    }
    void Connected() {
        std::lock_guard lock(mutex_);
        connected_ = true;
    }
    bool EverConnected() const {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    void Detached() {
        std::lock_guard lock(mutex_);
        detached_ = true;
    }
    bool Over() const {
        std::lock_guard lock(mutex_);
        return gone_ && (!unplugged_ || detached_ || Clock::now() >= *gone_ + Grace);
    }
    std::optional<Clock::time_point> Deadline() const {
        std::lock_guard lock(mutex_);
        if (!gone_ || !unplugged_ || detached_) return std::nullopt;
        return *gone_ + Grace;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> gone_;
    bool unplugged_ = false;
    bool detached_ = false;
    bool connected_ = false;
};

// Ends the wait once the replay is over; subscribed after the printer, so every event
// is printed before the run ends.
void WatchReplayEnd(RunFrame& frame, const std::string& path, ReplayEnd& replayEnd) {
    auto& manager = frame.Manager();
    auto& stop = frame.Stop();
    const auto unplugged = frame.Session().ReplayUnplugged();
    manager.DeviceConnected.Add([&replayEnd, path](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
        if (e.Device && e.Device->Info().Path == path) replayEnd.Connected();
    });
    manager.DeviceDisconnected.Add(
        [&stop, &replayEnd, unplugged, path](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
            if (!e.Device || e.Device->Info().Path != path) return;
            replayEnd.Disconnected(*unplugged);
            stop.Poke();
        });
    manager.PnPDeviceDetached.Add([&stop, &replayEnd, unplugged](Zarel::OrvoUsb&, Zarel::EventArgs&) {
        if (!*unplugged) return;
        replayEnd.Detached();
        stop.Poke();
    });
}

int RunMonitor(const MonitorOptions& options) {
    RunFrame frame({.bus = options.common.bus, .printer = EventPrinter::Options{options.common.json, options.count}});
    EventSelection selection;
    selection.raw = options.raw;
    selection.clock = options.clock;
    SubscribePrinter(frame.Manager(), frame.Printer(), selection);
    const auto replayPath = frame.Session().ReplayDevicePath();
    auto& replayEnd = frame.Keep<ReplayEnd>();
    if (replayPath) WatchReplayEnd(frame, *replayPath, replayEnd);

    frame.Session().Start();
    // A short script may be over (its device gone) by now: it has connected all the same.
    if (replayPath && !replayEnd.EverConnected()) throw std::runtime_error("the replay device did not connect");
    if (ExplainMissingDevices(frame.Session(), std::cerr))
        std::cerr << "orvo: waiting for a device to be plugged in (Ctrl-C to stop)\n";

    RunFrame::Until until{DeadlineAfter(options.duration), {}, {}};
    if (replayPath) {
        until.done = [&replayEnd] { return replayEnd.Over(); };
        until.lookAgainAt = [&replayEnd] { return replayEnd.Deadline(); };
    }
    // Standard input is for typed commands unless it carries the replay script. Its
    // end only ends the typing: the run goes on (under a service manager, from cron).
    if (!options.noInput && !frame.Session().ReplayReadsStdin()) frame.SendTypedLines(options.device);
    frame.Wait(until);
    return frame.Close([&frame] { return frame.Session().ReplayFailure() ? ExitUsage : ExitSuccess; });
}

}  // namespace

SubcommandRunner AddMonitorCommand(CLI::App& app) {
    auto options = std::make_shared<MonitorOptions>();
    auto* command = app.add_subcommand(
        "monitor", "Print every event live; lines typed on standard input are sent to the devices");
    AddCommonOptions(*command, options->common);
    command->add_flag("--raw", options->raw, "Also print every raw chunk as it was read");
    command->add_flag("--clock", options->clock,
                      "Estimate each device's clock from its heartbeats: offset, drift and uncertainty on "
                      "heartbeats, the device's time on lines");
    AddDeviceOption(*command, options->device, "Send typed lines to this device only");
    AddDurationOption(*command, options->duration);
    AddCountOption(*command, options->count, "Stop after this many events");
    command->add_flag("--no-input", options->noInput, "Do not read standard input for commands to send");
    return [options] { return RunMonitor(*options); };
}

}  // namespace orvo
