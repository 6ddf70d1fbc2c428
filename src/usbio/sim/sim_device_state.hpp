#pragma once

// The state behind a virtual device, shared by the bus's public face and the
// simulated backend's handles. One mutex and one condition variable per device.

#include <zarel/simulated_bus.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zarel::Sim {

class HeartbeatSender;

struct VirtualDevice::Private {
    Private(VirtualDeviceOptions opts, std::string devicePath)
        : options(std::move(opts)), path(std::move(devicePath)) {}

    struct InputItem {
        std::optional<UsbioStatus> status;  // a scripted read status, or...
        std::string bytes;                  // ...a chunk
    };
    struct Fault {
        UsbioStatus status = 0;
        int remaining = 0;
    };
    // Bytes that one read took, and which reader took them (numbered 1, 2, ... in the
    // order the readers were bound): what a test's oracle expects a connection to raise.
    struct Delivery {
        int reader = 0;
        std::string bytes;
    };

    // Under `mutex`: the fault to fail this call of `operation` with, if any.
    std::optional<UsbioStatus> TakeFault(Operation operation) {
        Fault& fault = faults[static_cast<std::size_t>(operation)];
        if (fault.remaining <= 0) return std::nullopt;
        --fault.remaining;
        return fault.status;
    }

    const VirtualDeviceOptions options;
    const std::string path;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // any change below
    bool plugged = true;
    UsbioStatus goneStatus = UsbioStatusCode::DeviceRemoved;
    std::deque<InputItem> input;
    int blockedReads = 0;
    std::vector<std::string> writes;
    bool writeStalled = false;
    std::function<void(const std::string&)> writeListener;
    bool configured = false;
    int openHandles = 0;
    std::array<Fault, 8> faults{};
    std::uint64_t reads = 0;  // every ReadSync call, failed ones too
    int readersBound = 0;
    bool recordDeliveries = false;  // off unless a test turns it on: a long stream would grow it
    std::vector<Delivery> deliveries;

    // The clock's heartbeat, under its own mutex: stopping it joins a thread that takes
    // `mutex`. Last, so that it stops before the rest goes.
    mutable std::mutex heartbeatMutex;
    std::shared_ptr<HeartbeatSender> heartbeat;  // never shared: its deleter needs no complete type here
};

}  // namespace Zarel::Sim
