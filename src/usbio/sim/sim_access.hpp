#pragma once

// The state behind the simulated bus and its devices, for the library's own sources
// (the simulated backend, the virtual clock) and their tests: the public classes hand
// it to no one else. The states are defined in sim_bus_state.hpp and
// sim_device_state.hpp.

#include <zarel/simulated_bus.hpp>

namespace Zarel::Sim {

struct LibraryAccess {
    using BusState = SimulatedBus::Private;
    using DeviceState = VirtualDevice::Private;

    static BusState& State(const SimulatedBus& bus) { return *bus.p_; }
    static DeviceState& State(const VirtualDevice& device) { return *device.p_; }
};

}  // namespace Zarel::Sim
