#pragma once

#include <memory>
#include <string>

namespace Zarel {

class OrvoUsbDevice;

// The arguments of PnPDeviceAttached and PnPDeviceDetached: nothing.
struct EventArgs {};

// A raw chunk or a complete line. Data holds the device's bytes unchanged.
struct DataReceivedEventArgs {
    std::string Data;
    std::shared_ptr<OrvoUsbDevice> Device;
};

// A device was connected (Connected true) or its connection was closed (false).
struct DeviceChangedEventArgs {
    bool Connected = false;
    std::shared_ptr<OrvoUsbDevice> Device;
};

// A heartbeat: the device's time of day as "HH:MM:SS.t", for example "13:05:09.4".
struct HeartbeatReceivedEventArgs {
    std::shared_ptr<OrvoUsbDevice> Device;
    std::string Time;
};

}  // namespace Zarel
