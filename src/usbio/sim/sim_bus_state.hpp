#pragma once

#include <zarel/simulated_bus.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Zarel::Sim {

struct SimulatedBus::Private {
    using ListenerList = std::vector<std::pair<EventToken, Listener>>;

    // Tells every listener, outside the bus lock, in subscription order.
    void Announce(bool arrival, const VirtualDevice& device);

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<VirtualDevice>> devices;
    std::uint64_t plugCount = 0;
    int failDeviceLists = 0;
    std::shared_ptr<const ListenerList> listeners = std::make_shared<ListenerList>();
    EventToken lastToken = 0;
};

}  // namespace Zarel::Sim
