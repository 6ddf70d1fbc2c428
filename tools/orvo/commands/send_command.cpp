#include "run/command_sender.hpp"
#include "commands/exit_codes.hpp"
#include "run/diagnostic_route.hpp"
#include "commands/options.hpp"
#include "run/stop_signal.hpp"
#include "commands/subcommands.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>

#include <poll.h>

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

struct SendOptions {
    CommonOptions common;
    std::string text;
    std::optional<int> device;
    int waitMs = 500;
    std::optional<std::int64_t> count;  // stop waiting after this many reply lines
};

// The devices whose write failed, as the library reports them.
class UndeliveredDevices {
public:
    void Add(int deviceId) {
        std::lock_guard lock(mutex_);
        ids_.insert(deviceId);
    }
    std::set<int> Ids() const {
        std::lock_guard lock(mutex_);
        return ids_;
    }

private:
    mutable std::mutex mutex_;
    std::set<int> ids_;  // 0: a device the report did not name
};

// Waits on the stop signal until `done()` or `deadline`; false if stopped.
template <class Done>
bool WaitUntil(StopSignal& stop, Clock::time_point deadline, Done done) {
    while (!done()) {
        const int timeout = PollTimeoutMs(deadline);
        if (timeout == 0) return true;
        pollfd wake{stop.Fd(), POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0 && stop.Drain()) return false;
    }
    return true;
}

int RunSend(const SendOptions& options) {
    StopSignal stop;  // first: the event handlers may use it until the session has gone
    EventOutput output;
    auto printer = std::make_shared<EventPrinter>(
        output, EventPrinter::Options{options.common.json, options.count}, [&stop] { stop.Raise(); });
    std::optional<DiagnosticsToPrinter> diagnostics;
    if (options.common.json) diagnostics.emplace(printer);
    UndeliveredDevices undelivered;
    const DiagnosticObserver watch([&undelivered](const Zarel::Diagnostic& diagnostic) {
        if (diagnostic.Kind == Zarel::DiagnosticKind::WriteFailed) undelivered.Add(diagnostic.DeviceId);
    });

    Session session(options.common.bus, stop.Fd());
    const PrinterCloser closer(printer);
    EventSelection replies;
    replies.devices = false;
    replies.heartbeats = false;
    replies.pnp = false;
    replies.onlyDevice = options.device;
    SubscribePrinter(session.Manager(), printer, replies);
    session.Start();

    if (options.device && !session.FindDevice(*options.device)) {
        std::cerr << "orvo: no connected device #" << *options.device << '\n';
        return ExitFailure;
    }
    if (!options.device && session.Manager().ConnectedDevicesCount() == 0) {
        if (!ExplainMissingDevices(session, std::cerr)) std::cerr << "orvo: no timing device connected\n";
        return ExitFailure;
    }

    // Written on the sender's thread, so that Ctrl-C is heard during a write that hangs.
    CommandSender sender(session.Manager(), [&stop] { stop.Poke(); });
    sender.Submit(options.text, options.device);
    const auto far = Clock::now() + std::chrono::hours(24 * 365);
    bool interrupted = !WaitUntil(stop, far, [&] { return sender.Idle() || printer->Finished(); }) && !printer->Finished();

    // Replies are printed as they come, until the wait is over (or Ctrl-C, or --count).
    if (!interrupted && !printer->Finished())
        interrupted = !WaitUntil(stop, Clock::now() + std::chrono::milliseconds(options.waitMs),
                                 [&] { return printer->Finished(); }) &&
                      !printer->Finished();
    const bool delivered = sender.Idle();
    printer->Close();
    SilenceDiagnostics();
    sender.Stop();

    int exitCode = ExitSuccess;
    if (interrupted && !delivered) {
        exitCode = ExitInterrupted;
    } else if (const auto failed = undelivered.Ids(); !failed.empty()) {
        for (const int id : failed) {
            if (id == 0)
                std::cerr << "orvo: a device did not take the command\n";
            else
                std::cerr << "orvo: device #" << id << " did not take the command\n";
        }
        exitCode = ExitFailure;
    }
    return ExitCodeAfterOutput(output, exitCode);
}

}  // namespace

SubcommandRunner AddSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    auto* command =
        app.add_subcommand("send", "Send one command to the connected devices and print the replies");
    AddCommonOptions(*command, options->common);
    command->add_option("TEXT", options->text, "The command; a carriage return is added")->required();
    command->add_option("--device", options->device, "Send to this device only")
        ->type_name("ID")
        ->check(WholeNumber(1, 1'000'000));
    command->add_option("--wait", options->waitMs, "How long to print replies")
        ->type_name("MS")
        ->capture_default_str()
        ->check(WholeNumber(0, 3'600'000));
    command->add_option("--count", options->count, "Stop waiting after this many replies")
        ->type_name("N")
        ->check(WholeNumber(1, 1'000'000'000));
    return [options] { return RunSend(*options); };
}

}  // namespace orvo
