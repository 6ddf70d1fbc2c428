#pragma once

// The subcommands. Each adds itself to the command line and returns what runs it
// when it was chosen; a new one is a new Add...Command and one entry in Subcommands().

#include <CLI/CLI.hpp>

#include <functional>
#include <span>

namespace orvo {

// Runs a parsed subcommand; returns the exit code.
using SubcommandRunner = std::function<int()>;
using AddSubcommand = SubcommandRunner (*)(CLI::App& app);

SubcommandRunner AddListCommand(CLI::App& app);
SubcommandRunner AddMonitorCommand(CLI::App& app);
SubcommandRunner AddSendCommand(CLI::App& app);
SubcommandRunner AddRecordCommand(CLI::App& app);
SubcommandRunner AddUdevRuleCommand(CLI::App& app);
SubcommandRunner AddBridgeCommand(CLI::App& app);

// In the order of the help text.
std::span<const AddSubcommand> Subcommands();

}  // namespace orvo
