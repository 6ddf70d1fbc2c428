#pragma once

// One-line explanations for what a user meets on real hardware.

#include <string>

namespace orvo {

std::string NoDeviceHint();
// `ids` the devices' vendor:product pairs ("16d0:0f1e"), `installedRule` the path of
// the rule file that was installed with the tool.
std::string PermissionHint(int deniedDevices, const std::string& ids, const std::string& installedRule);
std::string InUseHint(int attachedDevices);

}  // namespace orvo
