// orvo: list, monitor and command USB timing devices, real or simulated.

#include "commands.hpp"
#include "replay_script.hpp"

#include <zarel/orvo_usb_exception.hpp>

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace {

using namespace orvo;

void AddCommonOptions(CLI::App& command, CommonOptions& common) {
    command.add_option("--simulate", common.bus.simulate,
                       "Use N virtual timing devices on the simulated bus instead of real ones")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    command.add_option("--replay", common.bus.replayPath,
                       "Play a replay script into one more virtual device (on the simulated bus)")
        ->type_name("FILE");
    command.add_flag("--json", common.json, "Print JSON Lines instead of text");
}

int Run(int argc, char** argv) {
    CLI::App app("Lists, monitors and commands USB sports-timing devices.", "orvo");
    app.set_version_flag("--version", ORVO_VERSION);
    app.require_subcommand(1);
    app.footer("Try it without hardware: orvo monitor --simulate 2 --duration 5\n"
               "Exit codes: 0 success, 1 runtime failure, 2 bad usage or a bad replay script.");

    ListOptions list;
    auto* listCommand = app.add_subcommand("list", "Show the attached timing devices and their connections");
    AddCommonOptions(*listCommand, list.common);

    MonitorOptions monitor;
    auto* monitorCommand = app.add_subcommand(
        "monitor", "Print every event live; lines typed on standard input are sent to the devices");
    AddCommonOptions(*monitorCommand, monitor.common);
    monitorCommand->add_flag("--raw", monitor.raw, "Also print every raw chunk as it was read");
    monitorCommand->add_option("--device", monitor.device, "Send typed lines to this device only")
        ->type_name("ID");
    monitorCommand->add_option("--duration", monitor.duration, "Stop after this many seconds")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 1e9));
    monitorCommand->add_option("--count", monitor.count, "Stop after this many events")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    monitorCommand->add_flag("--no-input", monitor.noInput,
                             "Do not read standard input (keep running when it is closed)");

    SendOptions send;
    auto* sendCommand =
        app.add_subcommand("send", "Send one command to the connected devices and print the replies");
    AddCommonOptions(*sendCommand, send.common);
    sendCommand->add_option("TEXT", send.text, "The command; a carriage return is added")->required();
    sendCommand->add_option("--device", send.device, "Send to this device only")->type_name("ID");
    sendCommand->add_option("--wait", send.waitMs, "How long to print replies")
        ->type_name("MS")
        ->capture_default_str()
        ->check(CLI::Range(0, 3'600'000));
    sendCommand->add_option("--count", send.count, "Stop waiting after this many replies")
        ->type_name("N")
        ->check(CLI::PositiveNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? ExitSuccess : ExitUsage;
    }

    if (*listCommand) return RunList(list);
    if (*monitorCommand) return RunMonitor(monitor);
    return RunSend(send);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (orvo monitor | head) ends the run instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
    // The library's one diagnostic goes through stdio; a line at a time keeps it in
    // step with the event lines, which are written straight to the descriptor.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    try {
        return Run(argc, argv);
    } catch (const orvo::ReplayScriptError& e) {
        std::cerr << "orvo: " << e.what() << '\n';
        return ExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "orvo: " << e.what() << '\n';
        return ExitFailure;
    }
}
