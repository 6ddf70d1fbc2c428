#pragma once

#include "session.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvo {

// Exit codes.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;  // a runtime failure
inline constexpr int ExitUsage = 2;    // bad arguments or a bad replay script (ReplayScriptError)

struct CommonOptions {
    BusOptions bus;
    bool json = false;
};

struct ListOptions {
    CommonOptions common;
};

struct MonitorOptions {
    CommonOptions common;
    bool raw = false;
    bool noInput = false;
    std::optional<int> device;      // where typed lines go; all devices if absent
    std::optional<double> duration;  // seconds
    std::optional<std::int64_t> count;
};

struct SendOptions {
    CommonOptions common;
    std::string text;
    std::optional<int> device;
    int waitMs = 500;
    std::optional<std::int64_t> count;  // stop waiting after this many reply lines
};

// Each returns the exit code; failures of the library leave as exceptions.
int RunList(const ListOptions& options);
int RunMonitor(const MonitorOptions& options);
int RunSend(const SendOptions& options);

// `text` as one command line: with a carriage return at its end.
std::string CommandLine(std::string text);

}  // namespace orvo
