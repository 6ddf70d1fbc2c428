#pragma once

// The subcommands. Each adds itself to the command line and returns what runs it
// when it was chosen; a new one is its own file (an Add...Command whose runner builds
// on RunFrame) and its line in the table in subcommands.cpp.

#include <CLI/CLI.hpp>

#include <functional>
#include <span>

namespace orvo {

// Runs a parsed subcommand; returns the exit code.
using SubcommandRunner = std::function<int()>;
using AddSubcommand = SubcommandRunner (*)(CLI::App& app);

// In the order of the help text.
std::span<const AddSubcommand> Subcommands();

}  // namespace orvo
