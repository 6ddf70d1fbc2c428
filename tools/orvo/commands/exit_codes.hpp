#pragma once

// Exit codes, shared by every subcommand (the help text says them too).

namespace orvo {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // a runtime failure, output that could not be written, an undelivered command
inline constexpr int ExitUsage = 2;    // bad arguments or a bad replay script (ReplayScriptError)
inline constexpr int ExitInterrupted = 130;  // Ctrl-C or SIGTERM cut `send` short

}  // namespace orvo
