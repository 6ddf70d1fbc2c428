#pragma once

#include <zarel/event.hpp>
#include <zarel/event_args.hpp>
#include <zarel/guid.hpp>
#include <zarel/usbio.hpp>

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Zarel {

namespace detail {
class LineAssembler;
}

class OrvoUsbDeviceReader : public CUsbIoReader {};

// One opened timing device: its write pipe (OUT 0x01), its read pipe (IN 0x81) and
// its reading thread "Read", which raises RawReceived, LineReceived and
// HeartbeatReceived. Shared between the library and the host; the reading thread
// keeps the object alive while it runs.
class OrvoUsbDevice : public std::enable_shared_from_this<OrvoUsbDevice> {
    struct Token {};

public:
    using BeforeReading = std::function<void(const std::shared_ptr<OrvoUsbDevice>&)>;

    // Opens the device at `deviceIndex` of `deviceList`, selects its first
    // configuration, binds both pipes and starts reading. `beforeReading`, when given,
    // runs after everything is open and before the reading thread starts, so that a
    // caller can subscribe without missing anything. The list is used only during
    // this call. Throws OrvoUsbException: "usbIo->Open() failed.",
    // "usbIo->GetDeviceDescriptor() failed.", "Error on configuring device.",
    // "writer->Bind() failed." or "reader->Bind() failed."; whatever it acquired is
    // released again and a configuration it did not make is left alone.
    static std::shared_ptr<OrvoUsbDevice> Create(int deviceIndex, const DeviceListHandle& deviceList,
                                                 const Guid& deviceGuid, const BeforeReading& beforeReading = {});

    OrvoUsbDevice(Token, int deviceIndex, const Guid& deviceGuid);
    ~OrvoUsbDevice();
    OrvoUsbDevice(const OrvoUsbDevice&) = delete;
    OrvoUsbDevice& operator=(const OrvoUsbDevice&) = delete;

    // Writes the bytes of `command` to OUT 0x01 with a 500 ms time-out; adds nothing.
    // Never throws: a failed write, or a write on a closed connection, prints
    // "Writer->WriteSync failed." on standard output.
    void Send(std::string_view command);

    // Releases both pipes and the device, then raises DeviceDisconnected on the
    // calling thread. Safe from any thread and against a concurrent Close; only the
    // first call does anything. Never waits for the reading thread.
    void Close();
    void Dispose() { Close(); }
    bool IsClosed() const;

    // Vendor, product, path and serial number, where the backend knows them.
    const UsbDeviceInfo& Info() const { return info_; }

    // Set by the device manager right after construction; the connection never reads it.
    int Id = 0;
    // Free for the host's use.
    std::any Tag;

    // Raised on the reading thread, with this connection as sender.
    Event<OrvoUsbDevice, DataReceivedEventArgs> RawReceived;
    Event<OrvoUsbDevice, DataReceivedEventArgs> LineReceived;
    Event<OrvoUsbDevice, HeartbeatReceivedEventArgs> HeartbeatReceived;
    // Raised by the Close that released the connection, on its thread.
    Event<OrvoUsbDevice, DeviceChangedEventArgs> DeviceDisconnected;

private:
    void Construct(const DeviceListHandle& deviceList);
    void ReadDescriptors();
    void Configure();
    void StartWriting(const DeviceListHandle& deviceList);
    void StartReading(const DeviceListHandle& deviceList);
    void StartReadThread();
    void ReleaseLocked();
    void OnReadThread(const std::shared_ptr<OrvoUsbDeviceReader>& pipe);
    void HandleChunk(std::string_view chunk, detail::LineAssembler& assembler);
    void HandleLine(std::string_view line);
    void OnRawReceived(std::string_view data);
    void OnLineReceived(std::string_view data);
    void OnHeartbeatReceived(std::int64_t milliseconds);
    void OnDeviceDisconnected();

    const int deviceIndex;
    const Guid deviceGuid;
    UsbDeviceInfo info_;

    mutable std::mutex stateMutex_;  // guards the four members below
    std::unique_ptr<CUsbIo> usbIo;   // empty once closed
    std::unique_ptr<USB_DEVICE_DESCRIPTOR> deviceDescriptor;
    std::shared_ptr<CUsbIoWriter> writer;
    std::shared_ptr<OrvoUsbDeviceReader> reader;
    bool configuredHere_ = false;
    std::atomic<bool> closed_{false};
};

}  // namespace Zarel
