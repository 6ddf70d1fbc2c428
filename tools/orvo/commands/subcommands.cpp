#include "commands/subcommands.hpp"

#include <array>

namespace orvo {

// The table of subcommands, in the order of the help text: each is one file
// (commands/<name>_command.cpp; the bridge's options are in bridge_cli.cpp) and its
// line here, declared and listed.
SubcommandRunner AddListCommand(CLI::App& app);
SubcommandRunner AddMonitorCommand(CLI::App& app);
SubcommandRunner AddSendCommand(CLI::App& app);
SubcommandRunner AddRecordCommand(CLI::App& app);
SubcommandRunner AddUdevRuleCommand(CLI::App& app);
SubcommandRunner AddBridgeCommand(CLI::App& app);
SubcommandRunner AddServeCommand(CLI::App& app);

std::span<const AddSubcommand> Subcommands() {
    static constexpr std::array all{
        AddListCommand, AddMonitorCommand, AddSendCommand, AddRecordCommand, AddUdevRuleCommand,
#ifdef ORVO_TOOL_NETWORK  // not in the Windows build (tools/CMakeLists.txt)
        AddBridgeCommand, AddServeCommand,
#endif
    };
    return all;
}

}  // namespace orvo
