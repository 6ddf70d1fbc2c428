#pragma once

// Command-line options shared by the subcommands, and checks whose messages name the
// culprit ("--simulate: not a number: 'x'").

#include "session.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>

namespace orvo {

struct CommonOptions {
    BusOptions bus;
    bool json = false;
};

// --simulate N, --replay FILE, --json
void AddCommonOptions(CLI::App& command, CommonOptions& common);

// A whole number from `min` to `max`.
CLI::Validator WholeNumber(std::int64_t min, std::int64_t max);
// A finite number of seconds from `min` to `max`.
CLI::Validator Seconds(double min, double max);

}  // namespace orvo
