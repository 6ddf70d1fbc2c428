/*
 * Starts a session, takes one list of its connected devices and prints it as a single JSON object,
 * or as a summary line followed by one line per device. Notes about missing devices go to standard
 * error, so they do not mix with the listing. A failed write ends the command with the failure
 * code before those notes.
 */
#include "commands.hpp"
#include "json_text.hpp"

#include <iostream>

namespace orvo {

int RunList(const ListOptions& options) {
    EventOutput output(options.common.json);
    Session session(options.common.bus);
    session.Start();

    const auto& manager = session.Manager();
    const auto devices = manager.GetConnectedDevices();
    if (options.common.json) {
        nlohmann::ordered_json list;
        list["attached"] = manager.AttachedDevicesCount();
        list["connected"] = manager.ConnectedDevicesCount();
        // Made an array up front, so that no devices prints as [] and not null.
        list["devices"] = nlohmann::ordered_json::array();
        for (const auto& device : devices) {
            const auto& info = device->Info();
            nlohmann::ordered_json entry;
            entry["id"] = device->Id;
            entry["vendor_id"] = info.VendorId;
            entry["product_id"] = info.ProductId;
            entry["path"] = ByteString(info.Path);
            entry["serial"] = ByteString(info.SerialNumber);
            list["devices"].push_back(std::move(entry));
        }
        if (!output.WriteLine(DumpJsonLine(list))) return ExitFailure;
    } else {
        bool written = output.WriteLine(std::to_string(manager.AttachedDevicesCount()) + " attached, " +
                                        std::to_string(manager.ConnectedDevicesCount()) + " connected");
        // Once a write has failed, the short-circuit skips the remaining lines.
        for (const auto& device : devices)
            written = written && output.WriteLine("#" + std::to_string(device->Id) + "  " +
                                                  SafeText(DeviceSummary(*device)));
        if (!written) return ExitFailure;
    }
    ExplainMissingDevices(session, std::cerr);
    return ExitSuccess;
}

}  // namespace orvo
