#pragma once

/// @file
/// Zarel::OrvoUsbDevice, one connection to one timing device.

#include <zarel/event.hpp>
#include <zarel/event_args.hpp>
#include <zarel/export.hpp>
#include <zarel/guid.hpp>
#include <zarel/usbio_types.hpp>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace Zarel {

namespace detail {
class ConnectionCore;
struct ConnectionFactory;
}  // namespace detail

/// One connection to one timing device: the device opened and configured, its write
/// pipe (OUT endpoint 0x01), its read pipe (IN endpoint 0x81) and its reading thread
/// "Read".
///
/// The device manager (OrvoUsb) creates the connections, numbers them (#Id) and hands
/// them to the host in its events and in OrvoUsb::GetConnectedDevices(); a host rarely
/// creates one itself.
///
/// @par The receive stream
/// The reading thread reads the device in chunks of at most 16 bytes and raises, for
/// each chunk, RawReceived with the chunk as read. It keeps the text since the last line
/// end; every carriage return in a chunk ends a line, so a chunk may complete several
/// lines, raised in order, and what follows its last carriage return waits for the next
/// chunk. A line feed right after a carriage return in the same chunk is dropped (CR LF
/// endings give clean lines); a line feed that opens the next chunk begins the next
/// line. The one-byte replies "O" and "F" end a line of their own. A line holding "ORVO:" is a heartbeat:
/// it raises HeartbeatReceived with the device's time of day (a heartbeat whose number
/// cannot be read raises nothing); any other line raises LineReceived. When the device
/// is gone, the thread closes the connection (DeviceDisconnected on that thread) and
/// ends.
///
/// @par Threads
/// RawReceived, LineReceived and HeartbeatReceived are raised on the reading thread,
/// which reads again only when every handler has returned: a slow handler holds up this
/// device. An exception from one of their handlers is dropped, and the thread reads on;
/// it is reported as a DiagnosticKind::HandlerException diagnostic with its what().
/// A read that fails is retried after 1 ms; a run of failing reads is reported as
/// DiagnosticKind::ReadFailing (the first failure, then a count).
/// DeviceDisconnected is raised by the Close() that released the connection, on its
/// thread. A connection's own events never go through a synchronization target; the
/// manager's do. Send(), Close() and subscribing are safe from any thread.
///
/// @par Lifetime
/// Shared between the library and the host through `std::shared_ptr`; the reading
/// thread holds it too while it runs. Closed is final: when the device comes back, the
/// manager makes a new connection with a new Id. A closed connection stays a valid
/// object for as long as anyone holds it.
class ORVOUSB_EXPORT OrvoUsbDevice : public std::enable_shared_from_this<OrvoUsbDevice> {
    struct Token {};

public:
    /// Called by Create() with the new, open connection before its reading thread starts.
    using BeforeReading = std::function<void(const std::shared_ptr<OrvoUsbDevice>&)>;

    /// Opens the device at `deviceIndex` of `deviceList`, reads its device descriptor,
    /// selects its first configuration (interface 0, alternate setting 0), binds the
    /// write pipe to OUT 0x01 and the read pipe to IN 0x81, and starts the reading
    /// thread "Read".
    ///
    /// @param deviceIndex the device's index in `deviceList`, from 0.
    /// @param deviceList a snapshot from CUsbIo::CreateDeviceList(); used only during
    ///        this call, so its owner may destroy it as soon as Create() has returned.
    /// @param deviceGuid the interface class of the list (OrvoDeviceInterfaceGuid).
    /// @param beforeReading when given, runs after everything is open and before the
    ///        reading thread starts, so that the caller can subscribe without missing
    ///        anything; an exception from it undoes the construction and propagates.
    /// @return the open connection.
    /// @throws OrvoUsbException with the step that failed: "usbIo->Open() failed.",
    ///         "usbIo->GetDeviceDescriptor() failed.", "Error on configuring device."
    ///         (also when the device is configured already, by another connection in
    ///         this process or another), "writer->Bind() failed.",
    ///         "reader->Bind() failed.", or `Unable to start the thread "Read".`.
    ///         Whatever the construction acquired is released again, no event is raised,
    ///         and a configuration that it did not make itself is left alone.
    static std::shared_ptr<OrvoUsbDevice> Create(int deviceIndex, const DeviceListHandle& deviceList,
                                                 const Guid& deviceGuid, const BeforeReading& beforeReading = {});

    /// @private Only Create() can call it: Token is private.
    ORVOUSB_NO_EXPORT OrvoUsbDevice(Token, int deviceIndex, const Guid& deviceGuid);
    /// Releases whatever a construction that stopped early still holds. An open
    /// connection is kept alive by its reading thread, so it is destroyed only after it
    /// has been closed.
    ~OrvoUsbDevice();
    OrvoUsbDevice(const OrvoUsbDevice&) = delete;
    OrvoUsbDevice& operator=(const OrvoUsbDevice&) = delete;

    /// Writes the bytes of `command`, exactly as given (no carriage return is added;
    /// OrvoUsb::Send() adds one), to OUT 0x01 in one transfer with a 500 ms time-out.
    /// Blocks until the device has taken the bytes or the time-out has cancelled the
    /// write. May run at the same time as the reading thread.
    ///
    /// Never throws: a failed or timed-out write, and a write on a closed connection,
    /// are reported as a DiagnosticKind::WriteFailed diagnostic (without a diagnostic
    /// handler: the line "Writer->WriteSync failed." on standard output), and the
    /// connection stays as it was.
    void Send(std::string_view command);

    /// Closes the connection: releases both pipes, unconfigures the device (only if this
    /// connection configured it), closes the device, then raises DeviceDisconnected on
    /// the calling thread, with `Connected` false and this connection as `Device`. From
    /// then on the connection raises no data event.
    ///
    /// Only the first call does anything, also when the host and the reading thread
    /// close at the same moment; a later call returns at once, without an event. Never
    /// waits for the reading thread, so it is safe from a handler on that thread, and
    /// ends a read pending there.
    /// @throws anything a DeviceDisconnected handler throws (the manager's
    ///         OrvoUsb::DeviceDisconnected handlers included); the connection is closed
    ///         all the same.
    void Close();
    /// The same as Close().
    void Dispose() { Close(); }
    /// True once Close() has begun to release the connection.
    bool IsClosed() const;

    /// The device's vendor and product id, path and serial number, as far as the USB
    /// backend knows them; read when the device was opened, still there after Close().
    const UsbDeviceInfo& Info() const;

    /// Starts keeping an estimate of the device's clock, fed by every heartbeat from
    /// now on (ClockEstimate()). Counted: the estimate is kept until as many
    /// StopClockEstimate() calls; a connection nobody asks costs nothing for it. When
    /// the device's clock is set, the estimate restarts and a DiagnosticKind::ClockStep
    /// diagnostic tells. Safe from any thread.
    void StartClockEstimate();
    /// Ends one StartClockEstimate(); the last one drops the estimate.
    void StopClockEstimate();
    /// The device's clock at host time `at` (on the steady clock; now by default): its
    /// time of day, offset from the host's clocks, drift and uncertainty. nullopt
    /// without StartClockEstimate() or before the first heartbeat since. Safe from any
    /// thread, handlers on the reading thread included.
    std::optional<DeviceClockEstimate> ClockEstimate(
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) const;

    /// A number for the host: set by the device manager right after construction, 1, 2,
    /// 3, ... in connection order, never reused within the manager's life. The
    /// connection itself never reads it; 0 on a connection that no manager made.
    int Id = 0;
    /// Free for the host's own use; the library never reads or writes it. Empty at first.
    std::any Tag;

    /// Every chunk as read (1 to 16 bytes), raised on the reading thread "Read" with this
    /// connection as sender.
    Event<OrvoUsbDevice, DataReceivedEventArgs> RawReceived;
    /// Every complete line that is not a heartbeat, without its carriage return, raised
    /// on the reading thread after the RawReceived of the chunk that completed it.
    Event<OrvoUsbDevice, DataReceivedEventArgs> LineReceived;
    /// Every heartbeat line with a readable time, raised on the reading thread with the
    /// device's time of day (HeartbeatReceivedEventArgs::Time).
    Event<OrvoUsbDevice, HeartbeatReceivedEventArgs> HeartbeatReceived;
    /// The connection has been closed: raised once, by the Close() that released it, on
    /// that Close()'s thread (the reading thread when the device went away).
    Event<OrvoUsbDevice, DeviceChangedEventArgs> DeviceDisconnected;

private:
    friend struct detail::ConnectionFactory;  // the library's construction without exceptions

    // Everything else of the connection: its USB objects, its lock, its reading loop.
    // Shared, so that the library's threads can keep it alive on their own.
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace Zarel
