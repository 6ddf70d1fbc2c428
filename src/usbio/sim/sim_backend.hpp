#pragma once

#include "usbio/backend.hpp"

#include <memory>

namespace Zarel::usbio {

// The backend over the process's simulated bus (Zarel::Sim::SimulatedBus).
std::unique_ptr<Backend> CreateSimulatedBackend();

}  // namespace Zarel::usbio
