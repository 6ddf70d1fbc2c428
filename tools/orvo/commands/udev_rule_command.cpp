/*
 * Prints one udev rule for a list of USB vendor:product pairs and exits, without opening a device.
 * The option checks reject bad IDs or a bad group name during parsing, and the runner then builds
 * the rule from the same strings.
 */
#include "commands/exit_codes.hpp"
#include "commands/options.hpp"
#include "run/event_printer.hpp"
#include "commands/subcommands.hpp"
#include "format/udev_rule.hpp"

#include <sstream>
#include <stdexcept>

namespace orvo {

namespace {

struct UdevRuleOptions {
    std::string ids;
    std::optional<std::string> group;
};

int RunUdevRule(const UdevRuleOptions& options) {
    EventOutput output;
    std::string rule = MakeUdevRule(ParseUsbIds(options.ids), options.group);
    // Needs a rule that is not empty and ends in a newline; without this the output would end in a
    // blank line.
    rule.pop_back();  // WriteLine adds the last newline
    output.WriteLine(rule);
    return ExitCodeAfterOutput(output, ExitSuccess);
}

}  // namespace

SubcommandRunner AddUdevRuleCommand(CLI::App& app) {
    auto options = std::make_shared<UdevRuleOptions>();
    auto* command = app.add_subcommand("udev-rule", "Print a udev rule that gives access to these devices (Linux)");
    // The check calls ParseUsbIds just for its errors and drops the result; RunUdevRule parses the
    // text again.
    command
        ->add_option("IDS", options->ids, "The devices' vendor:product pairs in hex, such as 16d0:0f1e[,vvvv:pppp...]")
        ->required()
        ->check(CheckedBy([](std::string_view text) { ParseUsbIds(text); }));
    command
        ->add_option("--group", options->group,
                     "Give this group access (GROUP=, MODE=\"0660\") instead of the user at the seat, for hosts "
                     "without a login seat")
        ->type_name("NAME")
        ->check(CheckedBy(CheckGroupName));
    command->footer("Install: orvo udev-rule 16d0:0f1e | sudo tee /etc/udev/rules.d/70-orvo-usb.rules\n"
                    "then: sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb");
    return [options] { return RunUdevRule(*options); };
}

}  // namespace orvo
