#include "commands/exit_codes.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"
#include "run/run_frame.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <set>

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

// The devices to write to are there: the one asked for, else at least one.
bool DevicesThere(const SendOptions& options, const Session& session) {
    if (options.device && !session.FindDevice(*options.device)) {
        std::cerr << "orvo: no connected device #" << *options.device << '\n';
        return false;
    }
    if (!options.device && session.Manager().ConnectedDevicesCount() == 0) {
        if (!ExplainMissingDevices(session, std::cerr)) std::cerr << "orvo: no timing device connected\n";
        return false;
    }
    return true;
}

// Every device the command did not reach, said on standard error.
int ExitAfterDelivery(bool interrupted, bool delivered, const UndeliveredDevices& undelivered) {
    if (interrupted && !delivered) return ExitInterrupted;
    const auto failed = undelivered.Ids();
    for (const int id : failed) {
        if (id == 0)
            std::cerr << "orvo: a device did not take the command\n";
        else
            std::cerr << "orvo: device #" << id << " did not take the command\n";
    }
    return failed.empty() ? ExitSuccess : ExitFailure;
}

int RunSend(const SendOptions& options) {
    RunFrame frame({.bus = options.common.bus, .printer = EventPrinter::Options{options.common.json, options.count}});
    auto& undelivered = frame.Keep<UndeliveredDevices>();
    frame.Keep<DiagnosticObserver>([&undelivered](const Zarel::Diagnostic& diagnostic) {
        if (diagnostic.Kind == Zarel::DiagnosticKind::WriteFailed) undelivered.Add(diagnostic.DeviceId);
    });
    EventSelection replies;
    replies.devices = false;
    replies.heartbeats = false;
    replies.pnp = false;
    replies.onlyDevice = options.device;
    const auto& printer = frame.Printer();
    SubscribePrinter(frame.Manager(), printer, replies);
    frame.Session().Start();
    if (!DevicesThere(options, frame.Session())) return ExitFailure;

    // Written on the sender's thread, so that Ctrl-C is heard during a write that hangs.
    auto& sender = frame.Sender([&stop = frame.Stop()] { stop.Poke(); });
    sender.Submit(options.text, options.device);
    using End = RunFrame::WaitEnd;
    bool interrupted = frame.Wait({{}, [&] { return sender.Idle() || printer->Finished(); }, {}}) == End::Stopped &&
                       !printer->Finished();
    // Replies are printed as they come, until the wait is over (or Ctrl-C, or --count).
    if (!interrupted && !printer->Finished())
        interrupted = frame.Wait({Clock::now() + std::chrono::milliseconds(options.waitMs),
                                  [&] { return printer->Finished(); }, {}}) == End::Stopped &&
                      !printer->Finished();
    const bool delivered = sender.Idle();
    return frame.Close([&] { return ExitAfterDelivery(interrupted, delivered, undelivered); });
}

}  // namespace

SubcommandRunner AddSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    auto* command =
        app.add_subcommand("send", "Send one command to the connected devices and print the replies");
    AddCommonOptions(*command, options->common);
    command->add_option("TEXT", options->text, "The command; a carriage return is added")->required();
    AddDeviceOption(*command, options->device, "Send to this device only");
    command->add_option("--wait", options->waitMs, "How long to print replies")
        ->type_name("MS")
        ->capture_default_str()
        ->check(WholeNumber(0, 3'600'000));
    AddCountOption(*command, options->count, "Stop waiting after this many replies");
    return [options] { return RunSend(*options); };
}

}  // namespace orvo
