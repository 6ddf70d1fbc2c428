#pragma once

#include <zarel/simulated_bus.hpp>

#include "usbio/backend.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Zarel::Sim {

struct SimulatedBus::Private {
    using ListenerList = std::vector<std::pair<EventToken, Listener>>;

    // Tells the simulated backend, then every listener in subscription order, outside
    // the bus lock.
    void Announce(usbio::DeviceChange change, const VirtualDevice& device);

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<VirtualDevice>> devices;
    std::uint64_t plugCount = 0;
    int failDeviceLists = 0;
    // Device lists taken and not yet released: a pass must release its snapshot.
    std::atomic<int> liveDeviceLists{0};
    std::shared_ptr<const ListenerList> listeners = std::make_shared<ListenerList>();
    EventToken lastToken = 0;
    // The simulated backend's, when it serves the process: the system's part.
    std::shared_ptr<const usbio::DeviceChangeListener> backendListener;
};

}  // namespace Zarel::Sim
