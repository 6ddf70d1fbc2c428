/*
 * Prints device events as they arrive and sends typed lines to the devices until something ends
 * the run. The loop in RunMonitor sleeps in poll on the stop signal and on standard input, with
 * the nearest deadline as its timeout. For a replay, event handlers record progress in ReplayEnd
 * and poke the stop signal, so that the loop looks again; a mutex guards that shared state.
 * Handlers are subscribed before the session starts, so that its first events reach them.
 */
#include "command_input.hpp"
#include "commands.hpp"
#include "stop_signal.hpp"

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

int PollTimeoutMs(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounded up, so 0.4 ms left waits 1 ms and does not spin with a timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // The cap keeps the value within int; a longer wait just takes several rounds of the loop,
    // each computing the rest anew.
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 60'000));
}

// A replay is over once its device has disconnected and, when the script unplugged
// it, the hot-plug removal has been reported as well, or a grace time has passed
// (its order against the disconnection is free).
class ReplayEnd {
public:
    static constexpr auto Grace = std::chrono::seconds(2);

    void Disconnected(bool unplugged) {
        std::lock_guard lock(mutex_);
        // Only the first disconnection counts, so a later one cannot extend the grace time.
        if (gone_) return;
        gone_ = Clock::now();
        unplugged_ = unplugged;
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
        // No deadline is needed while the device is still there, or once nothing is left to wait
        // for.
        if (!gone_ || !unplugged_ || detached_) return std::nullopt;
        return *gone_ + Grace;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> gone_;
    bool unplugged_ = false;
    bool detached_ = false;
};

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

void SendTyped(Session& session, const std::optional<int>& deviceId, std::string_view line) {
    if (!deviceId) {
        session.Manager().Send(line);
        return;
    }
    if (const auto device = session.FindDevice(*deviceId))
        device->Send(CommandLine(std::string(line)));
    else
        std::cerr << "orvo: no connected device #" << *deviceId << '\n';
}

}  // namespace

std::string CommandLine(std::string text) {
    // LAP becomes LAP plus a carriage return, a line that already ends in one is unchanged, and
    // empty text becomes a lone carriage return.
    if (text.empty() || text.back() != '\r') text += '\r';
    return text;
}

int RunMonitor(const MonitorOptions& options) {
    // Declared first: the event handlers may use it until the session has gone.
    StopSignal stop;
    EventOutput output(options.common.json);
    auto printer = std::make_shared<EventPrinter>(
        output, EventPrinter::Options{options.common.json, options.count}, [&stop] { stop.Raise(); });

    Session session(options.common.bus);
    // Declared after the session, so it is destroyed first, while the session still exists.
    const PrinterCloser closer(printer);
    EventSelection selection;
    selection.raw = options.raw;
    SubscribePrinter(session.Manager(), printer, selection);

    // Subscribed after the printer, so every event is printed before the run ends.
    const auto replayPath = session.ReplayDevicePath();
    const auto replayEnd = std::make_shared<ReplayEnd>();
    if (replayPath) {
        auto& manager = session.Manager();
        const auto unplugged = session.ReplayUnplugged();
        manager.DeviceDisconnected.Add([&stop, replayEnd, unplugged, path = *replayPath](
                                           Zarel::OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
            if (!e.Device || e.Device->Info().Path != path) return;
            // Read through the pointer when the event fires, since the value may change after
            // subscribing.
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
    if (replayPath && !session.FindDeviceByPath(*replayPath))
        throw std::runtime_error("the replay device did not connect");
    if (ExplainMissingDevices(session, std::cerr))
        std::cerr << "orvo: waiting for a device to be plugged in (Ctrl-C to stop)\n";

    std::optional<Clock::time_point> deadline;
    if (options.duration)
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*options.duration));

    std::optional<CommandInput> input;
    if (!options.noInput) input.emplace(STDIN_FILENO);
    const auto onLine = [&](std::string_view line) { SendTyped(session, options.device, line); };

    while (!(replayPath && replayEnd->Over())) {
        std::vector<pollfd> fds{{stop.Fd(), POLLIN, 0}};
        if (input) fds.push_back({input->Fd(), POLLIN, 0});
        // When the grace time runs out, poll returns with no event and the loop condition then
        // sees the replay as over.
        const auto until = Earliest(deadline, replayEnd->Deadline());
        const int timeout = PollTimeoutMs(until);
        // Tested before poll, so a busy input cannot keep the run going past its duration.
        if (deadline && Clock::now() >= *deadline) break;
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR: the pipe tells why
        if (fds[0].revents != 0 && stop.Drain()) break;
        if (input && fds[1].revents != 0 && !input->ReadAvailable(onLine)) {
            // Dropping the input takes it out of the next poll, where a descriptor at end of file
            // would be ready at once every time.
            input.reset();
            // End of input ends the run, except that a replay is always played to its end.
            if (!replayPath) break;
        }
    }
    return ExitSuccess;
}

}  // namespace orvo
