/*
 * Keeps the process-wide list of vendor:product pairs that limits which USB devices are taken. A
 * list set by the program takes precedence; otherwise the first read parses ORVO_USB_IDS and keeps
 * the result, so later changes to the variable have no effect. Readers get a copy and work on it
 * without the lock. An empty list means no filter by id, so an unusable variable has to yield
 * something other than an empty list.
 */
#include "usbio/device_filter.hpp"

#include "base/diagnostics.hpp"
#include "base/never_destroyed.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace Zarel {

namespace {

std::string_view Trim(std::string_view text) {
    constexpr std::string_view Blanks = " \t\r\n";
    auto first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

std::optional<std::uint16_t> ParseHex16(std::string_view text) {
    // At most four digits, so the value always fits 16 bits.
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops at the first character that is not a hex digit and still reports success,
    // so the end must be checked too: "0x1" parses as 0 and stops at the x.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "16d0 : 0f1e" gives {0x16d0, 0x0f1e}. A second colon ends up in the product part and makes the
// pair invalid.
std::optional<UsbId> ParseUsbId(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto vendor = ParseHex16(Trim(text.substr(0, colon)));
    auto product = ParseHex16(Trim(text.substr(colon + 1)));
    if (!vendor || !product) return std::nullopt;
    return UsbId{*vendor, *product};
}

// A value for a message: control bytes and bytes above 0x7E as \xHH.
std::string Shown(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so a literal "\x" in the value cannot be mistaken for
        // an escape written here.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return out;
}

// The process's device filter. Threads of the backends read it until the process
// ends, so it is never destroyed.
class ProcessDeviceFilter {
public:
    static ProcessDeviceFilter& Instance() {
        static NeverDestroyed<ProcessDeviceFilter> registry;
        return registry.get();
    }

    void Set(std::vector<UsbId> ids) {
        std::lock_guard lock(mutex_);
        ids_ = std::move(ids);
    }

    std::vector<UsbId> Get() {
        std::lock_guard lock(mutex_);
        // Tests whether a list was stored, not whether it has entries: after Set() with an empty
        // list the environment is no longer consulted.
        if (!ids_) {
            const char* environment = std::getenv("ORVO_USB_IDS");
            ids_ = environment ? usbio::FilterFromVariable(environment) : std::vector<UsbId>{};
        }
        return *ids_;
    }

private:
    std::mutex mutex_;
    std::optional<std::vector<UsbId>> ids_;  // empty until set or read from the environment
};

}  // namespace

namespace usbio {

// Skips malformed entries silently and drops duplicates, keeping first-seen order; the result may
// be empty. FilterFromVariable() splits the same way but reports what it ignores.
std::vector<UsbId> ParseUsbIdList(std::string_view text) {
    std::vector<UsbId> ids;
    while (!text.empty()) {
        auto comma = text.find(',');
        if (auto id = ParseUsbId(Trim(text.substr(0, comma)))) {
            if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ids;
}

std::vector<UsbId> FilterFromVariable(std::string_view value) {
    // A blank variable counts as unset: no diagnostic and no filter.
    if (Trim(value).empty()) return {};
    std::vector<UsbId> ids;
    for (std::string_view rest = value;;) {
        const auto comma = rest.find(',');
        const std::string_view entry = Trim(rest.substr(0, comma));
        if (auto id = ParseUsbId(entry)) {
            if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
        } else if (!entry.empty()) {
            detail::ReportDiagnostic(DiagnosticKind::DeviceFilter,
                                     "ORVO_USB_IDS: '" + Shown(entry) +
                                         "' is not a vendor:product pair in hex (such as 16d0:0f1e); it is ignored");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (ids.empty()) {
        detail::ReportDiagnostic(DiagnosticKind::DeviceFilter,
                                 "ORVO_USB_IDS='" + Shown(value) +
                                     "' names no vendor:product pair: no device is taken (unset it to take devices "
                                     "by their shape)");
        // Keeps the list non-empty, so a mistyped variable takes no device instead of falling back
        // to selection by shape.
        ids.push_back(NoDeviceId);
    }
    return ids;
}

}  // namespace usbio

void SetUsbDeviceFilter(std::vector<UsbId> ids) { ProcessDeviceFilter::Instance().Set(std::move(ids)); }

std::vector<UsbId> UsbDeviceFilter() { return ProcessDeviceFilter::Instance().Get(); }

}  // namespace Zarel
