/*
 * Gives the broadcast function an empty body, so calls have no effect.
 */
#include "platform/device_change_broadcast.hpp"

namespace Zarel::platform {

void BroadcastDeviceInterfaceChange(bool, const Guid&, const std::string&) {}

}  // namespace Zarel::platform
