/*
 * Returns a view of a fixed table of functions; the array is static so the span stays valid after
 * the call.
 */
#include "subcommands.hpp"

#include <array>

namespace orvo {

std::span<const AddSubcommand> Subcommands() {
    static constexpr std::array<AddSubcommand, 4> all{
        AddListCommand,
        AddMonitorCommand,
        AddSendCommand,
        AddBridgeCommand,
    };
    return all;
}

}  // namespace orvo
