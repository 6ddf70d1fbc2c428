#pragma once

// The run of a subcommand, from its start to its exit code. The frame owns what every
// run shares, made and ended in the one order that is right:
//   made:   the stop signal, the output, the printer and its diagnostics route, the
//           subcommand's own parts (Keep), the session, the command sender and input;
//   closed: the printer (nothing more is printed), the diagnostics (closing the devices
//           may fail a write under way), the sender, the subcommand's exit rule (the
//           session still up), the session; then the exit code after the output.
// A subcommand keeps only its subscriptions, its wait and its exit rule.

#include "run/command_input.hpp"
#include "run/command_sender.hpp"
#include "run/diagnostic_route.hpp"
#include "run/event_printer.hpp"
#include "run/session.hpp"
#include "run/stop_signal.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvo {

class RunFrame {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        BusOptions bus;
        // Ctrl-C and SIGTERM stop the run (and cut the replay script's check short);
        // without, they end the process as by default.
        bool stoppable = true;
        // Events printed to the output; in JSON mode the diagnostics go there too. The
        // printer's limit reached or its output gone stops the run.
        std::optional<EventPrinter::Options> printer = std::nullopt;
        // Where the output goes: standard output, or this file ("-": standard output).
        std::optional<std::string> outputFile = std::nullopt;
    };

    // What ends a wait besides a stop: a deadline, and a condition looked at before
    // each wait and after every wake-up (StopSignal::Poke).
    struct Until {
        std::optional<Clock::time_point> deadline;
        std::function<bool()> done;
        // When done() may turn true with time alone: when to look at it again.
        std::function<std::optional<Clock::time_point>()> lookAgainAt;
    };
    enum class WaitEnd { Done, Deadline, Stopped };

    // Throws what opening the output file or the session throws (ReplayScriptError,
    // RunInterrupted).
    explicit RunFrame(Options options);
    // Without Close (an exception): the printer is closed before the session ends.
    ~RunFrame();
    RunFrame(const RunFrame&) = delete;
    RunFrame& operator=(const RunFrame&) = delete;

    // A part of the subcommand that the session's handlers use: it lives until the
    // session has gone.
    template <class T, class... Args>
    T& Keep(Args&&... args) {
        auto part = std::make_shared<T>(std::forward<Args>(args)...);
        T& kept = *part;
        parts_.push_back(std::move(part));
        return kept;
    }

    StopSignal& Stop() { return *stop_; }
    EventOutput& Output() { return *output_; }
    // The printer, when the options asked for one.
    const std::shared_ptr<EventPrinter>& Printer() { return printer_; }
    orvo::Session& Session() { return *session_; }
    Zarel::OrvoUsb& Manager() { return session_->Manager(); }

    // The sender of commands to the devices, made at the first call. `onIdle` (only
    // that first call's) runs on the sending thread each time its queue is worked off;
    // `limits` and `onDropped` bound it (see CommandSender).
    CommandSender& Sender(std::function<void()> onIdle = {}, CommandLimits limits = {},
                          CommandSender::DropReport onDropped = {});
    // From now on lines typed on standard input are sent (to `device`, else to every
    // device) while the run waits. Its end only ends the typing.
    void SendTypedLines(std::optional<int> device);

    // Waits for a stop (Ctrl-C, SIGTERM, StopSignal::Raise) or what `until` says.
    WaitEnd Wait(const Until& until = {});

    // Ends the run in the order above; `exitRule` gives the exit code. Once only.
    int Close(const std::function<int()>& exitRule);

private:
    std::optional<StopSignal> stop_;
    int outputFd_ = -1;  // the output file's, closed last but for the stop signal
    std::optional<EventOutput> output_;
    std::shared_ptr<EventPrinter> printer_;
    std::optional<DiagnosticsToPrinter> diagnostics_;
    std::vector<std::shared_ptr<void>> parts_;  // ended last made first
    std::optional<orvo::Session> session_;
    std::optional<CommandSender> sender_;
    std::optional<CommandInput> input_;
    std::optional<int> typedTo_;
};

// The time `seconds` from now; none without.
std::optional<RunFrame::Clock::time_point> DeadlineAfter(std::optional<double> seconds);

}  // namespace orvo
