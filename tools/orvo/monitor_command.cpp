#include "command_input.hpp"
#include "commands.hpp"
#include "stop_signal.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

int PollTimeoutMs(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, 60'000));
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
    const PrinterCloser closer(printer);
    EventSelection selection;
    selection.raw = options.raw;
    SubscribePrinter(session.Manager(), printer, selection);

    // With a replay the run ends when its device has gone, after its last event.
    const auto replayPath = session.ReplayDevicePath();
    if (replayPath)
        session.Manager().DeviceDisconnected.Add([&stop, path = *replayPath](Zarel::OrvoUsb&,
                                                                                Zarel::DeviceChangedEventArgs& e) {
            if (e.Device && e.Device->Info().Path == path) stop.Raise();
        });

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

    while (!stop.Raised()) {
        std::vector<pollfd> fds{{stop.Fd(), POLLIN, 0}};
        if (input) fds.push_back({input->Fd(), POLLIN, 0});
        const int timeout = PollTimeoutMs(deadline);
        if (deadline && timeout == 0) break;
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;  // EINTR: the pipe tells why
        if (input && fds.size() > 1 && fds[1].revents != 0 && !input->ReadAvailable(onLine)) {
            input.reset();
            // End of input ends the run, except that a replay is always played to its end.
            if (!replayPath) break;
        }
    }
    return ExitSuccess;
}

}  // namespace orvo
