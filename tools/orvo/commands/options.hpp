#pragma once

// Command-line options shared by the subcommands, and checks whose messages name the
// culprit ("--simulate: not a number: 'x'").

#include "run/session.hpp"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// --duration SECONDS: "Stop after this many seconds".
void AddDurationOption(CLI::App& command, std::optional<double>& seconds);
// --device ID, with `help` saying what it picks.
void AddDeviceOption(CLI::App& command, std::optional<int>& device, const std::string& help);
// --count N, with `help` saying what it counts.
void AddCountOption(CLI::App& command, std::optional<std::int64_t>& count, const std::string& help);

// A check by a function that throws std::invalid_argument with the message.
CLI::Validator CheckedBy(void (*check)(std::string_view));

// One whole line "orvo: <text>" on standard error, from any thread.
void Say(const std::string& text);

// A usage error found once the command line was parsed (exit 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A whole number from `min` to `max`.
CLI::Validator WholeNumber(std::int64_t min, std::int64_t max);
// A finite number of seconds from `min` to `max`.
CLI::Validator Seconds(double min, double max);
// A finite number from `min` to `max`, of `unit` ("ppm").
CLI::Validator Number(double min, double max, const std::string& unit);

}  // namespace orvo
