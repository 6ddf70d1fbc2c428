#pragma once

// The state behind the simulated bus and its devices, for the library's own sources
// (the simulated backend) and their tests: the public classes hand it to no one else.

#include "usbio/sim/sim_bus_state.hpp"
#include "usbio/sim/sim_device_state.hpp"

namespace Zarel::Sim {

struct LibraryAccess {
    using BusState = SimulatedBus::Private;
    using DeviceState = VirtualDevice::Private;

    static BusState& State(const SimulatedBus& bus) { return *bus.p_; }
    static DeviceState& State(const VirtualDevice& device) { return *device.p_; }
};

}  // namespace Zarel::Sim
