#pragma once

// Where there is no operating-system device notification service, the USB backend
// tells the platform layer of every arrival and removal through this function; it
// delivers WM_DEVICECHANGE to the windows registered for that interface class.

#include <zarel/guid.hpp>

#include <string>

namespace Zarel::platform {

void BroadcastDeviceInterfaceChange(bool arrival, const Guid& interfaceClass, const std::string& devicePath);

}  // namespace Zarel::platform
