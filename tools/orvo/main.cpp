// orvo: list, monitor and command USB timing devices, real or simulated.

#include "commands/exit_codes.hpp"
#include "run/diagnostic_route.hpp"
#include "format/event_format.hpp"
#include "replay/replay_script.hpp"
#include "run/session.hpp"
#include "commands/subcommands.hpp"

#include <zarel/version.hpp>

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace orvo;

std::string VersionText() {
    return std::string("orvo ") + ORVO_VERSION + "\nliborvousb " + Zarel::GetVersion().String;
}

// CLI11 says "A subcommand is required" for a word that is no subcommand, and "The
// following argument was not expected" for an unknown option; these say which.
std::string UsageMessage(const CLI::App& app, const CLI::ParseError& error) {
    const auto chosen = app.get_subcommands();
    if (chosen.empty()) {
        const auto extras = app.remaining();
        if (!extras.empty() && !extras.front().starts_with('-'))
            return "unknown subcommand '" + SafeText(extras.front()) + "' (see orvo --help)";
        if (!extras.empty()) return "unknown option '" + SafeText(extras.front()) + "' (see orvo --help)";
        std::string names;
        for (const CLI::App* command : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + command->get_name();
        return "a subcommand is needed: " + names + " (see orvo --help)";
    }
    const CLI::App& command = *chosen.front();
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        const auto extras = command.remaining();
        if (!extras.empty()) {
            const std::string what = extras.front().starts_with('-') ? "unknown option '" : "unexpected argument '";
            return command.get_name() + ": " + what + SafeText(extras.front()) + "' (see orvo " + command.get_name() +
                   " --help)";
        }
    }
    return command.get_name() + ": " + SafeText(error.what());
}

// Help and version text go through std::cout: a full disk is an error there too.
int HelpWritten(int exitCode) {
    if (std::cout.flush()) return exitCode;
    std::cerr << "orvo: cannot write to standard output\n";
    return ExitFailure;
}

int Run(int argc, char** argv) {
    CLI::App app("Lists, monitors and commands USB sports-timing devices.", "orvo");
    app.set_version_flag("--version", VersionText(), "Print the versions of orvo and of the library it runs on");
    app.require_subcommand(1);
    app.footer("Try it without hardware: orvo monitor --simulate 2 --duration 5\n\n"
               "Exit codes: 0 done (also after Ctrl-C), 1 a runtime failure, output that could not be written\n"
               "or a command some device did not take, 2 bad usage or a bad replay script, 3 (bridge) the\n"
               "broker is unknown, refused the credentials, or TLS with it failed, 130 Ctrl-C before the\n"
               "run had started or while send was delivering.");

    std::vector<std::pair<CLI::App*, SubcommandRunner>> commands;
    for (const AddSubcommand add : Subcommands()) {
        SubcommandRunner runner = add(app);
        commands.emplace_back(app.get_subcommands({}).back(), std::move(runner));
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return HelpWritten(app.exit(e) == 0 ? ExitSuccess : ExitUsage);
    } catch (const CLI::CallForVersion& e) {
        return HelpWritten(app.exit(e) == 0 ? ExitSuccess : ExitUsage);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "orvo: " << UsageMessage(app, e) << '\n';
        return ExitUsage;
    }
    for (const auto& [command, runner] : commands)
        if (command->parsed()) return runner();
    return ExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (orvo monitor | head) ends the run instead of killing it.
    std::signal(SIGPIPE, SIG_IGN);
    // The library never writes to our standard output: diagnostics go through the tool.
    InstallDiagnosticRoute();
    try {
        return Run(argc, argv);
    } catch (const orvo::RunInterrupted&) {
        return ExitInterrupted;
    } catch (const orvo::ReplayScriptError& e) {
        std::cerr << "orvo: " << SafeText(e.what()) << '\n';
        return ExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "orvo: " << SafeText(e.what()) << '\n';
        return ExitFailure;
    }
}
