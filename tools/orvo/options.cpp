/*
 * Defines the checks for option values and adds the options that subcommands share. A check
 * returns an empty string to accept a value and otherwise the message, which quotes the text
 * through Shown so that control bytes in it come out escaped. Both number checks parse with
 * from_chars, which ignores the locale and skips no leading blanks.
 */
#include "options.hpp"

#include "event_format.hpp"

#include <charconv>
#include <cmath>
#include <sstream>

namespace orvo {

namespace {

std::string Shown(const std::string& value) { return "'" + SafeText(value) + "'"; }

template <class T>
std::string Plain(T value) {
    std::ostringstream out;
    // The default of 6 digits would show a limit of 1234567.0 as 1.23457e+06.
    out.precision(15);
    out << value;
    return out.str();
}

}  // namespace

CLI::Validator WholeNumber(std::int64_t min, std::int64_t max) {
    const std::string range = "from " + Plain(min) + " to " + Plain(max);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            // The limits and the range text are captured as copies, as the validator outlives this
            // call.
            std::int64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            if (ec == std::errc::result_out_of_range) return "must be " + range + ", not " + Shown(text);
            // For 12x the parse succeeds but stops at x, so the end pointer must be compared.
            if (ec != std::errc{} || ptr != end || text.empty()) return "not a number: " + Shown(text);
            if (value < min || value > max) return "must be " + range + ", not " + Shown(text);
            return {};
        },
        "", "");
}

CLI::Validator Seconds(double min, double max) {
    const std::string range = "a number of seconds from " + Plain(min) + " to " + Plain(max);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, ec] = std::from_chars(text.data(), end, value);
            if (ec != std::errc{} || ptr != end || text.empty()) return "not a number: " + Shown(text);
            // from_chars accepts inf and nan, and nan would pass both comparisons, being neither
            // below min nor above max.
            if (!std::isfinite(value) || value < min || value > max) return "must be " + range + ", not " + Shown(text);
            return {};
        },
        "", "");
}

void AddCommonOptions(CLI::App& command, CommonOptions& common) {
    command.add_option("--simulate", common.bus.simulate,
                       "Use N virtual timing devices on the simulated bus instead of real ones")
        ->type_name("N")
        ->check(WholeNumber(1, 64));
    command
        .add_option("--replay", common.bus.replayPath,
                    "Play a replay script into one more virtual device (on the simulated bus); - reads standard "
                    "input")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& path) -> std::string { return path.empty() ? "needs a file name, not ''" : ""; }, "",
            ""));
    command.add_flag("--json", common.json, "Print JSON Lines instead of text");
}

}  // namespace orvo
