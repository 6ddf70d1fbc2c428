#pragma once

// The udev rule that gives access to real devices on Linux, for `orvo udev-rule`.

#include <zarel/usb_backend.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// The name it is installed under, in /etc/udev/rules.d (which overrides the copy in
// lib/udev/rules.d that the package installs).
inline constexpr std::string_view UdevRuleFileName = "70-orvo-usb.rules";

// "16d0:0f1e,16d0:0f1f" (1 to 4 hex digits each); throws std::invalid_argument naming
// the entry that is not such a pair.
std::vector<Zarel::UsbId> ParseUsbIds(std::string_view text);
// Throws std::invalid_argument unless `name` is a plain group name.
void CheckGroupName(std::string_view name);

// The rule file: TAG+="uaccess" for the user at the seat, or with a group
// GROUP="name", MODE="0660" for hosts without a login seat.
std::string MakeUdevRule(const std::vector<Zarel::UsbId>& ids, const std::optional<std::string>& group);

// "16d0:0f1e"
std::string UsbIdText(const Zarel::UsbId& id);

}  // namespace orvo
