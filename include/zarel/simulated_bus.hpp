#pragma once

// An in-process USB bus with virtual timing devices, for building and testing host
// applications without hardware. Select it with SelectUsbBackend(UsbBackendKind::Simulated)
// (or ORVO_USB_BACKEND=sim) before the first USB operation. Everything here is thread-safe.

#include <zarel/event.hpp>
#include <zarel/guid.hpp>
#include <zarel/usbio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zarel::Sim {

// USB operations that a fault can be injected into.
enum class Operation {
    Open,
    GetDeviceDescriptor,
    SetConfiguration,
    UnconfigureDevice,
    BindWriter,  // Bind to endpoint 0x01
    BindReader,  // Bind to endpoint 0x81
    Read,
    Write,
};

struct VirtualDeviceOptions {
    std::uint16_t VendorId = 0x16D0;
    std::uint16_t ProductId = 0x0F1E;
    std::string SerialNumber;
    std::uint16_t DriverVersion = 0x0250;  // the version check accepts 0x0231..0x02FF
    Guid InterfaceClass = OrvoDeviceInterfaceGuid;
};

class SimulatedBus;

// One virtual timing device. Stays a valid object after it is unplugged.
class VirtualDevice {
public:
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    const std::string& Path() const;
    const VirtualDeviceOptions& Options() const;
    bool IsPlugged() const;

    // IN endpoint 0x81. Each queued chunk is delivered by one read (a read that asks
    // for fewer bytes gets the front part, the rest stays queued). A queued status is
    // returned by one read with no data. Reads block until something is queued, the
    // device is unplugged or the pipe is closed.
    void QueueChunk(std::string bytes);
    void QueueReadStatus(UsbioStatus status);
    // How many reads are blocked right now waiting for data.
    int BlockedReads() const;
    bool WaitForBlockedRead(std::chrono::milliseconds timeout) const;
    // True once every queued chunk and status has been taken by a read.
    bool WaitUntilInputDrained(std::chrono::milliseconds timeout) const;

    // OUT endpoint 0x01: every write is recorded as one transfer.
    std::vector<std::string> Writes() const;
    void ClearWrites();
    bool WaitForWrites(std::size_t count, std::chrono::milliseconds timeout) const;
    // Called on the writing thread after each recorded write (empty to remove); lets a
    // virtual device answer commands.
    void SetWriteListener(std::function<void(const std::string& bytes)> listener);
    // A stalled OUT endpoint takes no data: writes run into their time-out.
    void SetWriteStalled(bool stalled);

    bool IsConfigured() const;
    int OpenHandleCount() const;

    // The next `times` calls of `operation` on this device fail with `status`
    // (before they have any other effect).
    void FailNext(Operation operation, UsbioStatus status, int times = 1);
    void ClearFaults();

    struct Private;
    explicit VirtualDevice(std::unique_ptr<Private> p);
    Private& Internals() const { return *p_; }

private:
    std::unique_ptr<Private> p_;
};

class SimulatedBus {
public:
    // The process's one simulated bus.
    static SimulatedBus& Instance();

    // Plugs a new device in (it is announced to device-change listeners).
    std::shared_ptr<VirtualDevice> Plug(VirtualDeviceOptions options = {});
    // Removes it: pending and later transfers fail with `goneStatus` (DeviceRemoved or
    // DeviceGone), and its removal is announced. Unplugging twice does nothing.
    void Unplug(const std::shared_ptr<VirtualDevice>& device,
                UsbioStatus goneStatus = UsbioStatusCode::DeviceRemoved);
    void UnplugAll(UsbioStatus goneStatus = UsbioStatusCode::DeviceRemoved);
    // The plugged devices, in the order they were plugged.
    std::vector<std::shared_ptr<VirtualDevice>> Devices() const;

    // The next `times` device lists cannot be taken.
    void FailNextDeviceList(int times = 1);

    // Device-change notices: called on the thread that plugs or unplugs.
    using Listener = std::function<void(bool arrival, const Guid& interfaceClass, const std::string& path)>;
    EventToken Subscribe(Listener listener);
    void Unsubscribe(EventToken token);

    // Unplugs every device and clears every fault: a clean bus for the next test.
    void Reset();

    struct Private;
    Private& Internals() const { return *p_; }

private:
    SimulatedBus();
    ~SimulatedBus();
    std::unique_ptr<Private> p_;
};

}  // namespace Zarel::Sim
