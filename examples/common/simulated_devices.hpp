#pragma once

// For running the examples without hardware: virtual timing devices on the library's
// simulated bus. A host that talks to real devices needs none of this.

#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace examples {

// Puts this process on the simulated bus. Call it before anything else of the library:
// the USB backend is chosen once per process.
inline void UseSimulatedBus() { Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated); }

// A heartbeat line as a device sends it: "ORVO: " and its time of day in tenths of a
// millisecond, ended by a carriage return.
inline std::string HeartbeatLine(int hours, int minutes, int seconds, int tenths) {
    const std::int64_t count = ((hours * 3600LL + minutes * 60LL + seconds) * 1000 + tenths * 100LL) * 10;
    return "ORVO: " + std::to_string(count) + "\r";
}

// Plugs in a virtual timing device that acknowledges every command (every carriage
// return it receives) with the one-byte reply "O", as the real devices do.
inline std::shared_ptr<Zarel::Sim::VirtualDevice> PlugTimingDevice(const std::string& serialNumber) {
    Zarel::Sim::VirtualDeviceOptions options;
    options.SerialNumber = serialNumber;
    auto device = Zarel::Sim::SimulatedBus::Instance().Plug(options);
    std::weak_ptr<Zarel::Sim::VirtualDevice> weak = device;  // the listener is kept by the device
    device->SetWriteListener([weak](const std::string& bytes) {
        if (auto self = weak.lock())
            for (char c : bytes)
                if (c == '\r') self->QueueChunk("O");
    });
    return device;
}

}  // namespace examples
