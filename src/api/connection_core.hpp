#pragma once

// The inside of an OrvoUsbDevice: its USB objects, the lock over them, and its reading
// loop. The public class forwards to it, so that none of this is part of its ABI.

#include <zarel/orvo_usb_device.hpp>
#include <zarel/usbio.hpp>

#include "api/connection_clock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace Zarel {

/// The class of a connection's read pipe: a CUsbIoReader with nothing of its own.
class OrvoUsbDeviceReader : public CUsbIoReader {};

namespace detail {

class LineAssembler;

// Why a construction step failed: its message and the status behind it.
struct ConstructionFailure {
    const char* message = nullptr;  // null: no step failed
    UsbioStatus status = 0;
    explicit operator bool() const { return message != nullptr; }
};

// A construction whose failed step comes back as a value. The enumeration pass tries
// every present device in every pass, and each one it has connected already fails at
// configuration: thrown, that failure was most of the cost of a later pass.
struct ConnectionAttempt {
    std::shared_ptr<OrvoUsbDevice> device;  // null when a step failed
    ConstructionFailure failure;
};

// A device opened and configured for a connection, before any connection object is
// built: in a later enumeration pass every device connected already fails at
// configuration, so nothing more is made for it. Unconfigures and closes the device
// unless a connection took it.
struct ConfiguredDevice {
    ConfiguredDevice() = default;
    ConfiguredDevice(ConfiguredDevice&&) = default;
    ConfiguredDevice& operator=(ConfiguredDevice&&) = delete;
    ~ConfiguredDevice();

    std::unique_ptr<CUsbIo> usbIo;  // set once configured
    USB_DEVICE_DESCRIPTOR descriptor{};
};

struct ConnectionFactory {
    // OrvoUsbDevice::Create, with a failed step as the result instead of an exception.
    // Still throws what is no step's failure: from beforeReading, a reading thread that
    // cannot start, memory.
    static ConnectionAttempt TryCreate(int deviceIndex, const DeviceListHandle& deviceList, const Guid& deviceGuid,
                                       const OrvoUsbDevice::BeforeReading& beforeReading);
    static ConnectionCore& Core(OrvoUsbDevice& device) { return *device.core_; }
};

class ConnectionCore {
public:
    ConnectionCore(int deviceIndex, const Guid& deviceGuid);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    // The public connection whose events this core raises; set once, by Create().
    void SetOwner(const std::shared_ptr<OrvoUsbDevice>& owner) { owner_ = owner; }

    // Opens the device, reads its descriptor and configures it; on a failed step, closes
    // it again and returns the failure.
    static ConstructionFailure OpenAndConfigure(int deviceIndex, const DeviceListHandle& deviceList,
                                                const Guid& deviceGuid, ConfiguredDevice& out);
    // Takes the configured device and binds both pipes; on a failed step, releases
    // everything and returns the failure.
    ConstructionFailure Construct(ConfiguredDevice device, const DeviceListHandle& deviceList);
    void StartReadThread();
    void Send(std::string_view command);
    void Close();
    bool IsClosed() const { return closed_; }
    const UsbDeviceInfo& Info() const { return info_; }
    // Releases whatever the connection still holds, without an event.
    void Release();
    ConnectionClock& Clock() { return clock_; }
    // Waits until the reading thread has ended (at once when it never started); not on
    // that thread itself.
    void WaitUntilReadingEnded();

private:
    ConstructionFailure ConstructLocked(ConfiguredDevice& device, const DeviceListHandle& deviceList);
    ConstructionFailure StartWriting(const DeviceListHandle& deviceList);
    ConstructionFailure StartReading(const DeviceListHandle& deviceList);
    void ReleaseLocked();
    void OnReadThread(const std::shared_ptr<OrvoUsbDeviceReader>& pipe);
    void HandleChunk(std::string_view chunk, LineAssembler& assembler);
    void HandleLine(std::string_view line);
    void OnRawReceived(std::string_view data);
    void OnLineReceived(std::string_view data);
    void OnHeartbeatReceived(std::int32_t count);
    void OnDeviceDisconnected();

    const int deviceIndex;
    const Guid deviceGuid;
    UsbDeviceInfo info_;
    std::weak_ptr<OrvoUsbDevice> owner_;
    int readerId_ = 0;  // the owner's Id when reading began, for the reading thread's reports

    mutable std::mutex stateMutex_;  // guards the four members below
    std::unique_ptr<CUsbIo> usbIo;   // configured by this connection; empty once closed
    std::unique_ptr<USB_DEVICE_DESCRIPTOR> deviceDescriptor;
    std::shared_ptr<CUsbIoWriter> writer;
    std::shared_ptr<OrvoUsbDeviceReader> reader;
    std::atomic<bool> closed_{false};

    std::mutex readingMutex_;  // over the two below
    std::condition_variable readingEnded_;
    bool reading_ = false;
    std::thread::id readThread_;

    std::chrono::steady_clock::time_point readTime_{};  // of the chunk being handled; reading thread only
    ConnectionClock clock_;
};

}  // namespace detail
}  // namespace Zarel
