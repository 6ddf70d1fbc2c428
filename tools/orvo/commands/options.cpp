/*
 * Defines the options that subcommands share and the validators that check them. Each Add function
 * binds a caller's variable to a CLI11 option, which writes to it during the parse, so that
 * variable must outlive the parse. A validator sees the text before CLI11 converts it and returns
 * a message, or an empty string to accept. The number checks parse the text themselves, so their
 * messages can quote the value and give the allowed range.
 */
#include "commands/options.hpp"

#include "format/event_format.hpp"

#include <charconv>
#include <cmath>
#include <sstream>

#include <unistd.h>

namespace orvo {

namespace {

std::string Shown(const std::string& value) { return "'" + SafeText(value) + "'"; }

// Fifteen digits keep the limits readable in messages: 1e9 prints as 1000000000, where the
// stream's default of six digits would give 1e+09.
template <class T>
std::string Plain(T value) {
    std::ostringstream out;
    out.precision(15);
    out << value;
    return out.str();
}

}  // namespace

CLI::Validator WholeNumber(std::int64_t min, std::int64_t max) {
    const std::string range = "from " + Plain(min) + " to " + Plain(max);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            std::int64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            // Overflow gets the range message: 99999999999999999999 is a number, only too large
            // for 64 bits.
            if (ec == std::errc::result_out_of_range) return "must be " + range + ", not " + Shown(text);
            // from_chars stops at the first character it cannot use: for 12x it reads 12 and
            // leaves ptr at the x, so the whole text is refused. It skips no leading blanks and
            // takes no plus sign, so those are refused too.
            if (ec != std::errc{} || ptr != end || text.empty()) return "not a number: " + Shown(text);
            if (value < min || value > max) return "must be " + range + ", not " + Shown(text);
            return {};
        },
        "", "");
}

CLI::Validator Seconds(double min, double max) { return Number(min, max, "seconds"); }

CLI::Validator Number(double min, double max, const std::string& unit) {
    const std::string range = "a number of " + unit + " from " + Plain(min) + " to " + Plain(max);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            if (ec != std::errc{} || ptr != end || text.empty()) return "not a number: " + Shown(text);
            // from_chars also accepts inf and nan. A NaN compares false with both limits and would
            // pass the range test without isfinite.
            if (!std::isfinite(value) || value < min || value > max) return "must be " + range + ", not " + Shown(text);
            return {};
        },
        "", "");
}

void AddDurationOption(CLI::App& command, std::optional<double>& seconds) {
    // The variable stays empty when the option is absent, which differs from every accepted value;
    // 0 is refused, as the range starts at a millisecond.
    command.add_option("--duration", seconds, "Stop after this many seconds")
        ->type_name("SECONDS")
        ->check(Seconds(0.001, 1e9));
}

void AddDeviceOption(CLI::App& command, std::optional<int>& device, const std::string& help) {
    // IDs start at 1, so a requested device never equals the 0 that the recorder uses for none
    // chosen yet.
    command.add_option("--device", device, help)->type_name("ID")->check(WholeNumber(1, 1'000'000));
}

void AddCountOption(CLI::App& command, std::optional<std::int64_t>& count, const std::string& help) {
    command.add_option("--count", count, help)->type_name("N")->check(WholeNumber(1, 1'000'000'000));
}

// Only std::invalid_argument becomes a message; any other exception leaves the validator. The
// plain function pointer is copied into the lambda, so nothing has to outlive this call.
CLI::Validator CheckedBy(void (*check)(std::string_view)) {
    return CLI::Validator(
        [check](std::string& text) -> std::string {
            try {
                check(text);
                return {};
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
        },
        "", "");
}

void Say(const std::string& text) {
    // Built in full and handed over in one write, so that another thread's message cannot slip in
    // between the pieces as it could with chained stream output. The result is dropped: a failure
    // on standard error has nowhere to be reported.
    const std::string line = "orvo: " + text + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void AddCommonOptions(CLI::App& command, CommonOptions& common) {
    AddBusOptions(command, common.bus);
    command.add_flag("--json", common.json, "Print JSON Lines instead of text");
}

void AddBusOptions(CLI::App& command, BusOptions& bus) {
    command.add_option("--simulate", bus.simulate,
                       "Use N virtual timing devices on the simulated bus instead of real ones")
        ->type_name("N")
        ->check(WholeNumber(1, 64));
    // Only an empty name is refused here; whether the file can be read is not tested during the
    // parse.
    command
        .add_option("--replay", bus.replayPath,
                    "Play a replay script into one more virtual device (on the simulated bus); - reads standard "
                    "input")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& path) -> std::string { return path.empty() ? "needs a file name, not ''" : ""; }, "",
            ""));
    AddSimulatedClockOptions(command, bus.clock);
}

void AddSimulatedClockOptions(CLI::App& command, SimulatedClock& clock) {
    // The common group name puts these options under one heading in the help. Each is checked for
    // its own range only, not against the others.
    const auto* group = "Clocks of the --simulate devices";
    command.add_option("--sim-offset", clock.offsetSeconds, "Their clocks run this far ahead of the host's local time")
        ->type_name("SECONDS")
        ->check(Seconds(-86400, 86400))
        ->group(group);
    // At 100 ppm a clock gains 0.1 ms per second, or 8.64 s in a day; the limit of 10000 ppm is
    // one percent.
    command.add_option("--sim-drift", clock.driftPpm, "...and gain this much on it (negative: lose)")
        ->type_name("PPM")
        ->check(Number(-10000, 10000, "ppm"))
        ->group(group);
    command.add_option("--sim-jitter", clock.jitterMs, "Each heartbeat is delayed by up to this much on the way")
        ->type_name("MS")
        ->check(Number(0, 10000, "milliseconds"))
        ->group(group);
    command.add_option("--sim-interval", clock.intervalSeconds, "The time between heartbeats (default 1)")
        ->type_name("SECONDS")
        ->check(Seconds(0.001, 3600))
        ->group(group);
    command.add_option("--sim-step", clock.stepSeconds, "Their clocks are set by this much (negative: back)...")
        ->type_name("SECONDS")
        ->check(Seconds(-86400, 86400))
        ->group(group);
    command.add_option("--sim-step-at", clock.stepAtSeconds, "...this long after the start")
        ->type_name("SECONDS")
        ->check(Seconds(0, 1e9))
        ->group(group);
}

}  // namespace orvo
