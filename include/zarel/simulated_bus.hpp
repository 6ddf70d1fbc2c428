#pragma once

/// @file
/// The simulated bus: an in-process USB bus with virtual timing devices, for building
/// and testing host applications without hardware.
///
/// Select it with SelectUsbBackend(UsbBackendKind::Simulated), or ORVO_USB_BACKEND=sim,
/// before the first USB operation of the process; then the device manager sees exactly
/// the devices plugged in here. Everything here is thread-safe.
///
/// @code
/// Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
/// auto device = Zarel::Sim::SimulatedBus::Instance().Plug();
/// Zarel::OrvoUsb manager;
/// manager.Start();                              // connects it
/// device->QueueChunk("ORVO: 471094000\r");      // HeartbeatReceived with "13:05:09.4"
/// manager.Send("ARM");
/// device->WaitForWrites(1, std::chrono::seconds(5));   // device->Writes() == {"ARM\r"}
/// @endcode

#include <zarel/export.hpp>
#include <zarel/event.hpp>
#include <zarel/guid.hpp>
#include <zarel/usbio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zarel::Sim {

/// The USB operations of a virtual device that VirtualDevice::FailNext() can make fail.
enum class Operation {
    Open,                 ///< CUsbIo::Open() (also the open inside CUsbIoPipe::Bind()).
    GetDeviceDescriptor,  ///< CUsbIo::GetDeviceDescriptor().
    SetConfiguration,     ///< CUsbIo::SetConfiguration().
    UnconfigureDevice,    ///< CUsbIo::UnconfigureDevice().
    BindWriter,           ///< CUsbIoPipe::Bind() to endpoint 0x01.
    BindReader,           ///< CUsbIoPipe::Bind() to endpoint 0x81.
    Read,                 ///< CUsbIoPipe::ReadSync().
    Write,                ///< CUsbIoPipe::WriteSync().
};

/// What a virtual device looks like.
struct VirtualDeviceOptions {
    std::uint16_t VendorId = 0x16D0;   ///< Its vendor id.
    std::uint16_t ProductId = 0x0F1E;  ///< Its product id.
    std::string SerialNumber;           ///< Its serial number; empty for none.
    /// The driver interface version it reports; CUsbIo::Open() with the version check
    /// accepts 0x0231 to 0x02FF and fails with UsbioStatusCode::VersionMismatch otherwise.
    std::uint16_t DriverVersion = 0x0250;
    /// The device interface class it is listed under; a device of another class is not
    /// in the timing devices' lists.
    Guid InterfaceClass = OrvoDeviceInterfaceGuid;
};

/// A virtual device's own clock and the heartbeat that tells it
/// (VirtualDevice::StartHeartbeat()): the time of day it keeps, how fast it runs, how
/// late each heartbeat reaches the host, and a setting of the clock on the way.
struct VirtualClockOptions {
    /// The device's time of day minus the host's UTC time of day when the heartbeat
    /// starts; add the time zone's offset for a device that keeps local time.
    std::chrono::nanoseconds Offset{};
    /// How fast the device's clock gains on the host's steady clock, in parts per
    /// million; negative when it loses.
    double DriftPpm = 0;
    /// Each heartbeat reaches the read pipe this long after the device read its clock
    /// at most: a delay drawn evenly from zero to Jitter. Keep it below Interval.
    std::chrono::nanoseconds Jitter{};
    /// The time between heartbeats.
    std::chrono::nanoseconds Interval = std::chrono::seconds(1);
    /// When StepBy is not zero, the device's clock is set forward by StepBy (back, when
    /// negative) this long after the heartbeat starts.
    std::chrono::nanoseconds StepAfter{};
    /// See StepAfter.
    std::chrono::nanoseconds StepBy{};
    /// The heartbeat line reaches the host in reads of at most this many bytes, as a
    /// real device's does.
    std::size_t ChunkBytes = 8;
    /// The seed of the delays, so that a run can be repeated.
    std::uint64_t Seed = 1;
};

class SimulatedBus;
struct LibraryAccess;  // the library's own way to the state behind the bus (src/usbio/sim)

/// One virtual timing device, made by SimulatedBus::Plug(). It stays a valid object
/// after it has been unplugged; an unplugged device is never plugged in again (plug a
/// new one).
class ORVOUSB_EXPORT VirtualDevice {
    struct Token {};
    struct ORVOUSB_NO_EXPORT Private;

public:
    /// @private Made by SimulatedBus::Plug() only: Token is private.
    ORVOUSB_NO_EXPORT VirtualDevice(Token, std::unique_ptr<Private> p);
    /// The bus holds every plugged device, so a device object goes only once it has been
    /// unplugged and nobody else holds it.
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    /// Its device path, unique on the bus, for example
    /// `\\?\SIM#VID_16D0&PID_0F1E#1#{325DDF96-938C-11D3-9E34-0080C82727F4}`;
    /// OrvoUsbDevice::Info() of its connection gives the same.
    const std::string& Path() const;
    /// The options it was plugged in with.
    const VirtualDeviceOptions& Options() const;
    /// True from Plug() until Unplug().
    bool IsPlugged() const;

    /// Queues bytes for IN endpoint 0x81: the next read takes them as one chunk (a read
    /// that asks for fewer bytes gets the front part, the rest stays queued). Reads block
    /// until something is queued, the device is unplugged or the pipe is closed.
    void QueueChunk(std::string bytes);
    /// Queues a status: the read that reaches it returns `status` and no data.
    void QueueReadStatus(UsbioStatus status);
    /// How many reads are blocked right now, waiting for data.
    int BlockedReads() const;
    /// Waits up to `timeout` until a read is blocked; true if one is.
    bool WaitForBlockedRead(std::chrono::milliseconds timeout) const;
    /// Waits up to `timeout` until every queued chunk and status has been taken by a
    /// read; true if so. (The handlers of the last chunk may still be running.)
    bool WaitUntilInputDrained(std::chrono::milliseconds timeout) const;

    /// Every write that OUT endpoint 0x01 took, one entry per transfer, oldest first.
    std::vector<std::string> Writes() const;
    /// Forgets the recorded writes.
    void ClearWrites();
    /// Waits up to `timeout` until at least `count` writes are recorded; true if so.
    bool WaitForWrites(std::size_t count, std::chrono::milliseconds timeout) const;
    /// Called on the writing thread after each recorded write, with its bytes, so that a
    /// virtual device can answer commands (with QueueChunk()); an empty function removes
    /// it. The listener may call this device's other operations.
    void SetWriteListener(std::function<void(const std::string& bytes)> listener);
    /// A stalled OUT endpoint takes no data: writes run into their time-out (for
    /// OrvoUsbDevice::Send(), 500 ms and "Writer->WriteSync failed.") and are not
    /// recorded.
    void SetWriteStalled(bool stalled);

    /// True while a connection has the device configured.
    bool IsConfigured() const;
    /// The number of open handles to the device (an open connection holds three).
    int OpenHandleCount() const;

    /// The next `times` calls of `operation` on this device fail with `status`, before
    /// they have any other effect. A later FailNext() for the same operation replaces it.
    void FailNext(Operation operation, UsbioStatus status, int times = 1);
    /// Removes every fault set with FailNext().
    void ClearFaults();

    /// Starts the device's clock and its heartbeat, the line "ORVO: <count>" with the
    /// time of day in tenths of a millisecond, the first one at once, then every
    /// `clock.Interval`, until StopHeartbeat() or Unplug(). A heartbeat already running
    /// is replaced. The lines of one heartbeat are queued together, so an answer queued
    /// from a write listener never lands inside one.
    void StartHeartbeat(VirtualClockOptions clock = {});
    /// Stops the heartbeat; a heartbeat line already queued stays queued.
    void StopHeartbeat();
    /// What the device's clock says at host time `at`: its true time of day, from 0 to
    /// just under 24 h; nullopt when no heartbeat was started.
    std::optional<std::chrono::nanoseconds> ClockTimeOfDay(std::chrono::steady_clock::time_point at) const;

private:
    friend class SimulatedBus;
    friend struct LibraryAccess;
    std::unique_ptr<Private> p_;
};

/// The process's simulated bus: plugs virtual devices in and out, and announces each
/// arrival and removal as the operating system announces real ones, so that a started
/// device manager follows them with a pass and PnPDeviceAttached or PnPDeviceDetached.
class ORVOUSB_EXPORT SimulatedBus {
public:
    /// The process's one simulated bus. It lives until the process ends.
    static SimulatedBus& Instance();

    /// Plugs a new device in and announces its arrival (on the calling thread).
    /// @return the device; the bus keeps it until it is unplugged.
    std::shared_ptr<VirtualDevice> Plug(VirtualDeviceOptions options = {});
    /// Unplugs `device`: pending and later transfers fail with `goneStatus`
    /// (UsbioStatusCode::DeviceRemoved or UsbioStatusCode::DeviceGone; a connection then
    /// closes itself and raises DeviceDisconnected on its reading thread), the device is
    /// no longer configured, and its removal is announced on the calling thread.
    /// Unplugging a device that is not plugged in does nothing.
    void Unplug(const std::shared_ptr<VirtualDevice>& device,
                UsbioStatus goneStatus = UsbioStatusCode::DeviceRemoved);
    /// Unplugs every plugged device, as Unplug() does.
    void UnplugAll(UsbioStatus goneStatus = UsbioStatusCode::DeviceRemoved);
    /// The plugged devices, in the order they were plugged in: the order of their
    /// indexes in a device list.
    std::vector<std::shared_ptr<VirtualDevice>> Devices() const;

    /// The next `times` device lists cannot be taken: CUsbIo::CreateDeviceList() returns
    /// null, and a pass throws "Unable to create device list. CreateDeviceList returned
    /// NULL.".
    void FailNextDeviceList(int times = 1);

    /// A device-change listener: `arrival` true for a plug, false for an unplug, with the
    /// device's interface class and path.
    using Listener = std::function<void(bool arrival, const Guid& interfaceClass, const std::string& path)>;
    /// Subscribes `listener`; it is called on the thread that plugs or unplugs.
    /// @return the token that Unsubscribe() takes.
    EventToken Subscribe(Listener listener);
    /// Unsubscribes the listener that `token` names.
    void Unsubscribe(EventToken token);

    /// Unplugs every device and clears the device-list fault: a clean bus for the next
    /// test.
    void Reset();

private:
    friend struct LibraryAccess;
    struct ORVOUSB_NO_EXPORT Private;
    SimulatedBus();
    ~SimulatedBus();
    std::unique_ptr<Private> p_;
};

}  // namespace Zarel::Sim
