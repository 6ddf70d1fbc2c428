#include "run/command_input.hpp"
#include "run/command_sender.hpp"
#include "commands/exit_codes.hpp"
#include "run/diagnostic_route.hpp"
#include "commands/options.hpp"
#include "run/stop_signal.hpp"
#include "commands/subcommands.hpp"

#include <atomic>
#include <chrono>
#include <algorithm>
#include <mutex>
#include <iostream>
#include <vector>

#include <poll.h>
#include <unistd.h>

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

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

int RunMonitor(const MonitorOptions& options) {
    // Declared first: the event handlers may use it until the session has gone.
    StopSignal stop;
    EventOutput output;
    auto printer = std::make_shared<EventPrinter>(
        output, EventPrinter::Options{options.common.json, options.count}, [&stop] { stop.Raise(); });
    std::optional<DiagnosticsToPrinter> diagnostics;
    if (options.common.json) diagnostics.emplace(printer);

    Session session(options.common.bus, stop.Fd());
    const PrinterCloser closer(printer);
    EventSelection selection;
    selection.raw = options.raw;
    selection.clock = options.clock;
    SubscribePrinter(session.Manager(), printer, selection);

    // Subscribed after the printer, so every event is printed before the run ends.
    const auto replayPath = session.ReplayDevicePath();
    const auto replayEnd = std::make_shared<ReplayEnd>();
    if (replayPath) {
        auto& manager = session.Manager();
        const auto unplugged = session.ReplayUnplugged();
        manager.DeviceConnected.Add([replayEnd, path = *replayPath](Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
            if (e.Device && e.Device->Info().Path == path) replayEnd->Connected();
        });
        manager.DeviceDisconnected.Add([&stop, replayEnd, unplugged, path = *replayPath](
                                           Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
            if (!e.Device || e.Device->Info().Path != path) return;
            replayEnd->Disconnected(*unplugged);
            stop.Poke();
        });
        manager.PnPDeviceDetached.Add([&stop, replayEnd, unplugged](Zarel::OrvoUsb&, Zarel::EventArgs&) {
            if (!*unplugged) return;
            replayEnd->Detached();
            stop.Poke();
        });
    }

    session.Start();
    // A short script may be over (its device gone) by now: it has connected all the same.
    if (replayPath && !replayEnd->EverConnected())
        throw std::runtime_error("the replay device did not connect");
    if (ExplainMissingDevices(session, std::cerr))
        std::cerr << "orvo: waiting for a device to be plugged in (Ctrl-C to stop)\n";

    std::optional<Clock::time_point> deadline;
    if (options.duration)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options.duration));

    CommandSender sender(session.Manager(), {});
    // Standard input is for typed commands unless it carries the replay script. Its
    // end only ends the typing: the run goes on (under a service manager, from cron).
    std::optional<CommandInput> input;
    if (!options.noInput && !session.ReplayReadsStdin()) input.emplace(STDIN_FILENO);
    const auto onLine = [&](std::string_view line) { sender.Submit(std::string(line), options.device); };

    while (!(replayPath && replayEnd->Over())) {
        std::vector<pollfd> fds{{stop.Fd(), POLLIN, 0}};
        if (input) fds.push_back({input->Fd(), POLLIN, 0});
        const auto until = Earliest(deadline, replayEnd->Deadline());
        const int timeout = PollTimeoutMs(until);
        if (deadline && Clock::now() >= *deadline) break;
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR: the pipe tells why
        if (fds[0].revents != 0 && stop.Drain()) break;
        if (input && fds[1].revents != 0 && !input->ReadAvailable(onLine)) input.reset();
    }

    // The end: nothing more is printed, and a write under way is cut short.
    printer->Close();
    SilenceDiagnostics();
    sender.Stop();
    return ExitCodeAfterOutput(output, session.ReplayFailure() ? ExitUsage : ExitSuccess);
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
    command->add_option("--device", options->device, "Send typed lines to this device only")
        ->type_name("ID")
        ->check(WholeNumber(1, 1'000'000));
    command->add_option("--duration", options->duration, "Stop after this many seconds")
        ->type_name("SECONDS")
        ->check(Seconds(0.001, 1e9));
    command->add_option("--count", options->count, "Stop after this many events")
        ->type_name("N")
        ->check(WholeNumber(1, 1'000'000'000));
    command->add_flag("--no-input", options->noInput, "Do not read standard input for commands to send");
    return [options] { return RunMonitor(*options); };
}

}  // namespace orvo
