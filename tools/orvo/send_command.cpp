/*
 * Sends one command to a chosen device or to all of them, then prints raw-free replies until the
 * wait ends, a stop arrives or the printer raises one. Printing happens in the session's event
 * handlers, while this thread only sleeps on the stop signal's descriptor.
 */
#include "commands.hpp"
#include "stop_signal.hpp"

#include <iostream>

#include <poll.h>

namespace orvo {

int RunSend(const SendOptions& options) {
    StopSignal stop;  // first: the event handlers may use it until the session has gone
    EventOutput output(options.common.json);
    auto printer = std::make_shared<EventPrinter>(
        output, EventPrinter::Options{options.common.json, options.count}, [&stop] { stop.Raise(); });

    Session session(options.common.bus);
    // Declared after the session, so it is destroyed before it on every return path, the early
    // failures included.
    const PrinterCloser closer(printer);
    EventSelection replies;
    replies.devices = false;
    replies.heartbeats = false;
    replies.pnp = false;
    replies.onlyDevice = options.device;
    // Subscribed before Start and the sending, so that a quick reply is not lost.
    SubscribePrinter(session.Manager(), printer, replies);
    session.Start();

    if (options.device) {
        const auto device = session.FindDevice(*options.device);
        if (!device) {
            std::cerr << "orvo: no connected device #" << *options.device << '\n';
            return ExitFailure;
        }
        device->Send(CommandLine(options.text));
    } else {
        if (session.Manager().ConnectedDevicesCount() == 0) {
            if (!ExplainMissingDevices(session, std::cerr)) std::cerr << "orvo: no timing device connected\n";
            return ExitFailure;
        }
        session.Manager().Send(options.text);
    }

    // Replies are printed as they come, until the wait is over (or Ctrl-C, or --count).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
    for (;;) {
        // Rounded up, so that 0.3 ms left waits 1 ms more and does not end the loop early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd wake{stop.Fd(), POLLIN, 0};
        // A poke or an interrupted poll goes round again with the time left worked out anew.
        if (::poll(&wake, 1, static_cast<int>(left)) > 0 && stop.Drain()) break;
    }
    return ExitSuccess;
}

}  // namespace orvo
