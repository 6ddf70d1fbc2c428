#pragma once

// One-line explanations for what a user meets on real hardware.

#include <string>

namespace orvo {

std::string NoDeviceHint();
std::string PermissionHint(int deniedDevices);
std::string InUseHint(int attachedDevices);

}  // namespace orvo
