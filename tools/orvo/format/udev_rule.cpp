/*
 * Parses a comma-separated list of USB id pairs and builds the text of a udev rule file from such
 * pairs. Hex16 reads one half of a pair and UsbIdText writes a pair back, so the rule's own
 * comments repeat the pairs it covers. The group name goes into the text as given; CheckGroupName
 * is the test that limits which characters it may hold.
 */
#include "format/udev_rule.hpp"

#include "format/event_format.hpp"

#include <charconv>
#include <stdexcept>

namespace orvo {

namespace {

std::optional<std::uint16_t> Hex16(std::string_view text) {
    // The length limit also turns away padded values such as 000016d0, which from_chars would
    // take.
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops at the first character that is no hex digit: 16dz would give 0x16d, so the
    // end pointer must be checked as well.
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string UsbIdText(const Zarel::UsbId& id) { return HexId(id.VendorId) + ":" + HexId(id.ProductId); }

std::vector<Zarel::UsbId> ParseUsbIds(std::string_view text) {
    std::vector<Zarel::UsbId> ids;
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        const auto colon = entry.find(':');
        const auto vendor = colon == std::string_view::npos ? std::nullopt : Hex16(entry.substr(0, colon));
        const auto product = colon == std::string_view::npos ? std::nullopt : Hex16(entry.substr(colon + 1));
        // An empty entry has no colon and lands here too, so an empty text, a doubled comma or a
        // trailing one is refused.
        if (!vendor || !product)
            throw std::invalid_argument("not a vendor:product pair in hex (such as 16d0:0f1e): '" + SafeText(entry) +
                                        "'");
        ids.push_back({*vendor, *product});
        if (comma == std::string_view::npos) return ids;
        text.remove_prefix(comma + 1);
    }
}

void CheckGroupName(std::string_view name) {
    const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
    // Emptiness is tested first because front() needs a character; a name with a leading dash
    // could be read as an option on a command line.
    bool ok = !name.empty() && name.size() <= 32 && name.front() != '-';
    for (const char c : name) ok = ok && plain(c);
    if (!ok) throw std::invalid_argument("not a group name: '" + SafeText(name) + "'");
}

std::string MakeUdevRule(const std::vector<Zarel::UsbId>& usbIds, const std::optional<std::string>& group) {
    std::string ids;
    for (const auto& id : usbIds) ids += (ids.empty() ? "" : ",") + UsbIdText(id);
    const std::string file = "/etc/udev/rules.d/" + std::string(UdevRuleFileName);
    std::string rule;
    rule += "# Access to Orvo timing devices " + ids + " through libusb (their /dev/bus/usb node).\n";
    rule += "# Made by: orvo udev-rule " + ids + (group ? " --group " + *group : "") + "\n";
    if (group) {
        rule += "# Members of the group " + *group + " may open the devices (for services on hosts without a\n"
                "# login seat); add the service's user to it.\n";
    } else {
        rule += "# TAG+=\"uaccess\": systemd-logind gives the user logged in at the seat an ACL on the node;\n"
                "# nothing makes it world-writable. Rules numbered below 73 are seen by 73-seat-late.rules.\n";
    }
    rule += "# Install it (as " + file + ", which overrides the copy in\n"
            "# lib/udev/rules.d of the same name), then plug the devices in again:\n"
            "#   orvo udev-rule " + ids + (group ? " --group " + *group : "") + " | sudo tee " + file + "\n"
            "#   sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=usb\n"
            "# The library takes the same pairs from ORVO_USB_IDS=" + ids + ".\n\n";
    // Events for anything but a whole USB device being added or changed jump to the label at the
    // end, past the lines that grant access.
    rule += "ACTION!=\"add|change\", GOTO=\"orvo_usb_end\"\n"
            "SUBSYSTEM!=\"usb\", GOTO=\"orvo_usb_end\"\n"
            "ENV{DEVTYPE}!=\"usb_device\", GOTO=\"orvo_usb_end\"\n\n";
    for (const auto& id : usbIds) {
        // Both ids and the assignment share one line, as udev applies a line's assignments only
        // when all its matches hold.
        rule += "ATTR{idVendor}==\"" + HexId(id.VendorId) + "\", ATTR{idProduct}==\"" + HexId(id.ProductId) + "\", ";
        rule += group ? "GROUP=\"" + *group + "\", MODE=\"0660\"\n" : std::string("TAG+=\"uaccess\"\n");
    }
    rule += "\nLABEL=\"orvo_usb_end\"\n";
    return rule;
}

}  // namespace orvo
