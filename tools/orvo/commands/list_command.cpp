/*
 * Prints the devices of a started session once, as a single JSON object or as a line of totals
 * followed by a line per device, and then closes the frame. The session must start before the
 * manager is asked, or there would be no connections to show. Hints about missing devices go to
 * standard error, apart from the list.
 */
#include "commands/exit_codes.hpp"
#include "format/json_text.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"
#include "run/run_frame.hpp"

#include <iostream>

namespace orvo {

namespace {

struct ListOptions {
    CommonOptions common;
};

int RunList(const ListOptions& options) {
    RunFrame frame({.bus = options.common.bus, .stoppable = false});
    frame.Session().Start();
    EventOutput& output = frame.Output();
    const auto& manager = frame.Manager();
    const auto devices = manager.GetConnectedDevices();
    if (options.common.json) {
        // ordered_json keeps keys in the order they are set, so the two counts come before the
        // devices.
        nlohmann::ordered_json list;
        list["attached"] = manager.AttachedDevicesCount();
        list["connected"] = manager.ConnectedDevicesCount();
        // Set even when no device is connected, so that readers find an empty array and not a
        // missing key.
        list["devices"] = nlohmann::ordered_json::array();
        for (const auto& device : devices) {
            const auto& info = device->Info();
            nlohmann::ordered_json entry;
            entry["id"] = device->Id;
            entry["vendor_id"] = HexId(info.VendorId);
            entry["product_id"] = HexId(info.ProductId);
            entry["path"] = ByteString(info.Path);
            entry["serial"] = ByteString(info.SerialNumber);
            list["devices"].push_back(std::move(entry));
        }
        output.WriteLine(DumpJsonLine(list));
    } else {
        bool written = output.WriteLine(std::to_string(manager.AttachedDevicesCount()) + " attached, " +
                                        std::to_string(manager.ConnectedDevicesCount()) + " connected");
        // Once a write fails, && skips the remaining WriteLine calls, also when the totals line
        // was the one that failed.
        for (const auto& device : devices)
            written = written && output.WriteLine("#" + std::to_string(device->Id) + "  " +
                                                  SafeText(DeviceSummary(*device)));
    }
    ExplainMissingDevices(frame.Session(), std::cerr);
    return frame.Close([] { return ExitSuccess; });
}

}  // namespace

SubcommandRunner AddListCommand(CLI::App& app) {
    // Shared, because CLI11 fills the options after this function has returned and the runner
    // reads them later still.
    auto options = std::make_shared<ListOptions>();
    auto* command = app.add_subcommand("list", "Show the attached timing devices and their connections");
    AddCommonOptions(*command, options->common);
    return [options] { return RunList(*options); };
}

}  // namespace orvo
