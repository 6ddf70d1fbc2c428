#pragma once

#include "usbio/backend.hpp"

#include <chrono>
#include <memory>

namespace Zarel::usbio {

struct LibusbBackendOptions {
    // Follow arrivals and removals by polling the device list even where libusb offers
    // hot-plug notices (where it does not, the backend polls anyway).
    bool forcePolling = false;
    std::chrono::milliseconds pollInterval{1000};
};

// Real devices through libusb-1.0. libusb is initialised at the first use that needs it.
std::unique_ptr<Backend> CreateLibusbBackend();
std::unique_ptr<Backend> CreateLibusbBackend(const LibusbBackendOptions& options);

}  // namespace Zarel::usbio
