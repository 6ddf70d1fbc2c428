#pragma once

#include "usbio/backend.hpp"

#include <memory>

namespace Zarel::usbio {

// The backend over WinUSB: devices whose device interface class is the one asked for
// (as an INF or the device's own OS descriptors assign it), listed with SetupAPI.
std::unique_ptr<Backend> CreateWinUsbBackend();

}  // namespace Zarel::usbio
