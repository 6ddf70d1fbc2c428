#include "commands/subcommands.hpp"

#include <array>

namespace orvo {

std::span<const AddSubcommand> Subcommands() {
    static constexpr std::array<AddSubcommand, 6> all{
        AddListCommand,
        AddMonitorCommand,
        AddSendCommand,
        AddRecordCommand,
        AddUdevRuleCommand,
        AddBridgeCommand,
    };
    return all;
}

}  // namespace orvo
