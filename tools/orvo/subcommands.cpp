#include "subcommands.hpp"

#include <array>

namespace orvo {

std::span<const AddSubcommand> Subcommands() {
    static constexpr std::array<AddSubcommand, 3> all{
        AddListCommand,
        AddMonitorCommand,
        AddSendCommand,
    };
    return all;
}

}  // namespace orvo
