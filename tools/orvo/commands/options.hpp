#pragma once

// Command-line options shared by the subcommands, and checks whose messages name the
// culprit ("--simulate: not a number: 'x'").

#include "run/session.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace orvo {

struct CommonOptions {
    BusOptions bus;
    bool json = false;
};

// --simulate N, --replay FILE, --json, and the simulated clocks' options
void AddCommonOptions(CLI::App& command, CommonOptions& common);
// The same without --json
void AddBusOptions(CLI::App& command, BusOptions& bus);
// --sim-offset, --sim-drift, --sim-jitter, --sim-interval, --sim-step, --sim-step-at
void AddSimulatedClockOptions(CLI::App& command, SimulatedClock& clock);

// A whole number from `min` to `max`.
CLI::Validator WholeNumber(std::int64_t min, std::int64_t max);
// A finite number of seconds from `min` to `max`.
CLI::Validator Seconds(double min, double max);
// A finite number from `min` to `max`, of `unit` ("ppm").
CLI::Validator Number(double min, double max, const std::string& unit);

}  // namespace orvo
