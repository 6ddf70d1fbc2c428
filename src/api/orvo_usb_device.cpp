/*
 * Opens a USB device, sends it commands and turns its byte stream into events. TryCreate
 * configures the device, binds a write and a read pipe, lets the caller prepare the connection,
 * then starts a detached reading thread. That thread hands a chunk to the raw handlers, cuts it
 * into lines, and sends heartbeat lines to the clock estimate and the rest to the line handlers.
 * stateMutex_ guards the handle and the pipes, and closed_ tells the thread to stop. Pipes are
 * copied under the lock but used outside it, so a slow read or write does not hold up Close.
 */
#include <zarel/orvo_usb_device.hpp>

#include <zarel/orvo_usb_exception.hpp>

#include "api/connection_core.hpp"
#include "api/read_failure_report.hpp"
#include "decode/receive_stream.hpp"
#include "base/device_wire.hpp"
#include "base/diagnostics.hpp"
#include "base/forced_unwind.hpp"
#include "platform/threads.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace Zarel {

// The connection's events are raised by its core, with the connection as sender.
template <>
struct detail::EventAccess<OrvoUsbDevice> {
    template <class Args>
    static void Raise(const Event<OrvoUsbDevice, Args>& event, OrvoUsbDevice& sender, Args& args) {
        event.Raise(sender, args);
    }
};

namespace {

using detail::ConnectionCore;
using Access = detail::EventAccess<OrvoUsbDevice>;

namespace S = UsbioStatusCode;

using wire::kMaximumTransferSize;
using wire::kReadChunkSize;
using wire::kReadEndpoint;
using wire::kWriteEndpoint;
using wire::kWriteTimeoutMs;
constexpr auto kReadPause = std::chrono::milliseconds(1);

void ReportWriteFailure(const std::weak_ptr<OrvoUsbDevice>& owner, UsbioStatus status) {
    const auto device = owner.lock();
    detail::ReportDiagnostic(DiagnosticKind::WriteFailed, "Writer->WriteSync failed.", device ? device->Id : 0, status);
}

// Runs one step of the reading thread whose failure must not end the thread (and with
// it the host process): a host handler's exception is dropped there, and reported. A
// handler that ends the thread (pthread_exit, cancellation) ends it.
template <class Step>
void Guarded(int deviceId, Step&& step) {
    try {
        step();
    } catch (...) {
        if (IsForcedUnwind()) throw;
        detail::ReportDroppedException("the reading thread \"Read\"", deviceId);
    }
}

// A construction step's outcome: its failure, with the status that caused it, or none.
detail::ConstructionFailure Step(UsbioStatus status, const char* message) {
    if (status == S::Success) return {};
    return {message, status};
}

}  // namespace

std::shared_ptr<OrvoUsbDevice> OrvoUsbDevice::Create(int deviceIndex, const DeviceListHandle& deviceList,
                                                     const Guid& deviceGuid, const BeforeReading& beforeReading) {
    auto attempt = detail::ConnectionFactory::TryCreate(deviceIndex, deviceList, deviceGuid, beforeReading);
    if (!attempt.device)
        throw OrvoUsbException(attempt.failure.message, OrvoUsbErrorCode::UsbStatus, attempt.failure.status);
    return std::move(attempt.device);
}

// A failed USB step comes back as a message and status without a device; exceptions, such as one
// from beforeReading, pass through. SetOwner needs the finished shared_ptr and comes before the
// steps that can raise events, since these find their sender through owner_.
detail::ConnectionAttempt detail::ConnectionFactory::TryCreate(int deviceIndex, const DeviceListHandle& deviceList,
                                                               const Guid& deviceGuid,
                                                               const OrvoUsbDevice::BeforeReading& beforeReading) {
    ConfiguredDevice configured;
    if (auto failure = ConnectionCore::OpenAndConfigure(deviceIndex, deviceList, deviceGuid, configured))
        return {nullptr, failure};
    auto device = std::make_shared<OrvoUsbDevice>(OrvoUsbDevice::Token{}, deviceIndex, deviceGuid);
    auto& core = *device->core_;
    core.SetOwner(device);
    if (auto failure = core.Construct(std::move(configured), deviceList)) return {nullptr, failure};
    try {
        // Runs before the first read, so handlers attached here miss no data, and an Id assigned
        // here is the one StartReadThread keeps for its reports. Should it close the connection,
        // the reading thread finds closed_ set and ends without touching the pipe, which is null
        // by then.
        if (beforeReading) beforeReading(device);
        core.StartReadThread();
    } catch (...) {
        // Release, unlike Close, raises no DeviceDisconnected: the caller gets the exception
        // instead of a connection.
        core.Release();
        throw;
    }
    return {std::move(device), {}};
}

OrvoUsbDevice::OrvoUsbDevice(Token, int index, const Guid& guid)
    : core_(std::make_shared<ConnectionCore>(index, guid)) {}

// Not reached while the reading thread runs, as that thread holds a reference: dropping the host's
// pointers does not close the connection.
OrvoUsbDevice::~OrvoUsbDevice() = default;

void OrvoUsbDevice::Send(std::string_view command) { core_->Send(command); }
void OrvoUsbDevice::Close() { core_->Close(); }
bool OrvoUsbDevice::IsClosed() const { return core_->IsClosed(); }
const UsbDeviceInfo& OrvoUsbDevice::Info() const { return core_->Info(); }
void OrvoUsbDevice::StartClockEstimate() { core_->Clock().Start(); }
void OrvoUsbDevice::StopClockEstimate() { core_->Clock().Stop(); }
std::optional<DeviceClockEstimate> OrvoUsbDevice::ClockEstimate(std::chrono::steady_clock::time_point at) const {
    return core_->Clock().EstimateAt(at);
}

ConnectionCore::ConnectionCore(int index, const Guid& guid) : deviceIndex(index), deviceGuid(guid) {}

// Only reached open when construction stopped before the reading thread started.
ConnectionCore::~ConnectionCore() { Release(); }

void ConnectionCore::Release() {
    std::lock_guard lock(stateMutex_);
    ReleaseLocked();
}

// usbIo is set here only after SetConfiguration succeeded, and ConstructLocked moves it out. So
// the configuration is undone once: by this destructor before the hand-over, by ReleaseLocked
// after it.
detail::ConfiguredDevice::~ConfiguredDevice() {
    if (usbIo) usbIo->UnconfigureDevice();
}

detail::ConstructionFailure ConnectionCore::OpenAndConfigure(int deviceIndex, const DeviceListHandle& deviceList,
                                                             const Guid& deviceGuid, detail::ConfiguredDevice& out) {
    auto usbIo = std::make_unique<CUsbIo>();
    if (auto failure = Step(usbIo->Open(deviceIndex, deviceList, deviceGuid, true), "usbIo->Open() failed."))
        return failure;
    if (auto failure = Step(usbIo->GetDeviceDescriptor(out.descriptor), "usbIo->GetDeviceDescriptor() failed."))
        return failure;
    USBIO_SET_CONFIGURATION request;
    std::memset(&request, 0, sizeof request);
    request.ConfigurationIndex = 0;
    request.NbOfInterfaces = 1;
    request.InterfaceList[0].InterfaceIndex = 0;
    request.InterfaceList[0].AlternateSettingIndex = 0;
    request.InterfaceList[0].MaximumTransferSize = kMaximumTransferSize;
    if (auto failure = Step(usbIo->SetConfiguration(request), "Error on configuring device.")) return failure;
    out.usbIo = std::move(usbIo);
    return {};
}

detail::ConstructionFailure ConnectionCore::Construct(detail::ConfiguredDevice device,
                                                      const DeviceListHandle& deviceList) {
    std::lock_guard lock(stateMutex_);
    detail::ConstructionFailure failure;
    try {
        failure = ConstructLocked(device, deviceList);
    } catch (...) {
        ReleaseLocked();
        throw;
    }
    if (failure) ReleaseLocked();
    return failure;
}

detail::ConstructionFailure ConnectionCore::ConstructLocked(detail::ConfiguredDevice& device,
                                                            const DeviceListHandle& deviceList) {
    // Allocated before the handle moves: if this throws, the core's usbIo is still null,
    // ReleaseLocked does nothing, and the ConfiguredDevice undoes the configuration.
    deviceDescriptor = std::make_unique<USB_DEVICE_DESCRIPTOR>(device.descriptor);
    usbIo = std::move(device.usbIo);
    info_ = usbIo->DeviceInfo();
    if (auto failure = StartWriting(deviceList)) return failure;
    return StartReading(deviceList);
}

detail::ConstructionFailure ConnectionCore::StartWriting(const DeviceListHandle& deviceList) {
    // Stored in the member before Bind, so that ReleaseLocked also closes a writer whose Bind
    // failed. The reader follows the same rule.
    writer = std::make_shared<CUsbIoWriter>();
    return Step(writer->Bind(deviceIndex, kWriteEndpoint, deviceList, deviceGuid, true), "writer->Bind() failed.");
}

detail::ConstructionFailure ConnectionCore::StartReading(const DeviceListHandle& deviceList) {
    reader = std::make_shared<OrvoUsbDeviceReader>();
    return Step(reader->Bind(deviceIndex, kReadEndpoint, deviceList, deviceGuid, true), "reader->Bind() failed.");
}

void ConnectionCore::StartReadThread() {
    std::shared_ptr<OrvoUsbDeviceReader> pipe;
    {
        std::lock_guard lock(stateMutex_);
        pipe = reader;
    }
    auto self = owner_.lock();
    readerId_ = self ? self->Id : 0;  // numbered by now; the host may change Id later
    {
        // Set before the thread exists: a WaitUntilReadingEnded called right after this method
        // must not find the flag false and return while the thread is still starting.
        std::lock_guard lock(readingMutex_);
        reading_ = true;
    }
    // The thread holds the connection and its read pipe alive until it ends.
    // Exact sleep timing: the pause after every read stays 1 ms.
    try {
        platform::StartDetachedThread("Read",
                                      [self, core = this, pipe] {
                                          // Told on the way out, also by a thread that a
                                          // handler ends (pthread_exit, cancellation).
                                          struct Ending {
                                              ConnectionCore* core;
                                              ~Ending() {
                                                  std::lock_guard lock(core->readingMutex_);
                                                  core->reading_ = false;
                                                  core->readingEnded_.notify_all();
                                              }
                                          } ending{core};
                                          {
                                              std::lock_guard lock(core->readingMutex_);
                                              core->readThread_ = std::this_thread::get_id();
                                          }
                                          core->OnReadThread(pipe);
                                      },
                                      platform::SleepTiming::Exact);
    } catch (...) {
        std::lock_guard lock(readingMutex_);
        reading_ = false;
        throw;
    }
}

// Returns at once when no reading thread runs, and also on the reading thread itself, where a
// handler would be waiting for its own return. Close does not wait like this, so a handler may
// still be running when Close returns.
void ConnectionCore::WaitUntilReadingEnded() {
    std::unique_lock lock(readingMutex_);
    if (readThread_ == std::this_thread::get_id()) return;
    readingEnded_.wait(lock, [&] { return !reading_; });
}

// Releases in a fixed order: both pipes, then the configuration (a connection holds a
// device only once it configured it), then the device handle. Used by Close and by a construction that failed.
void ConnectionCore::ReleaseLocked() {
    // A null usbIo means not yet opened or already released, so a repeated call does nothing. The
    // caller holds stateMutex_.
    if (!usbIo) return;
    // Set before the reader is closed: that close wakes the pending read, and the reading thread
    // must then find closed_ true. Otherwise it would take the aborted read for a device failure,
    // report it and try again.
    closed_ = true;
    if (writer) {
        writer->Close();
        writer.reset();
    }
    if (reader) {
        reader->ShutdownThread();
        reader->Close();  // ends a read pending on the reading thread
        reader.reset();
    }
    usbIo->UnconfigureDevice();
    usbIo->Close();
    deviceDescriptor.reset();
    usbIo.reset();
}

// The caller that finds usbIo set releases it and raises DeviceDisconnected; later callers return
// silently, so the event comes once. It is raised after the lock is dropped, because a handler may
// call Send or Close, which take stateMutex_ too.
void ConnectionCore::Close() {
    {
        std::lock_guard lock(stateMutex_);
        if (!usbIo) return;
        ReleaseLocked();
    }
    OnDeviceDisconnected();
}

void ConnectionCore::Send(std::string_view command) {
    std::shared_ptr<CUsbIoWriter> pipe;
    {
        std::lock_guard lock(stateMutex_);
        pipe = writer;
    }
    // A missing pipe is reported as NotOpen, an oversized command as InvalidParameter. The size
    // check protects the cast below, which would turn 4294967297 bytes into 1.
    if (!pipe || command.size() > std::numeric_limits<std::uint32_t>::max()) {
        ReportWriteFailure(owner_, pipe ? S::InvalidParameter : S::NotOpen);
        return;
    }
    auto count = static_cast<std::uint32_t>(command.size());
    const UsbioStatus status = pipe->WriteSync(command.data(), count, kWriteTimeoutMs);
    if (status != S::Success) ReportWriteFailure(owner_, status);
}

void ConnectionCore::OnReadThread(const std::shared_ptr<OrvoUsbDeviceReader>& pipe) {
    detail::LineAssembler assembler;
    detail::ReadFailureReport failures(readerId_);
    std::array<std::uint8_t, kReadChunkSize> buffer{};
    while (!closed_) {
        // Holds the room going in and the bytes read coming out, so it is set anew for each read;
        // after a 3-byte read the next one would otherwise ask for 3.
        std::uint32_t length = kReadChunkSize;
        const UsbioStatus status = pipe->ReadSync(buffer.data(), length, InfiniteTimeout);
        if (closed_) return;  // closed by another thread: what that read brought is dropped
        // One time serves the whole chunk, taken before the handlers run so that their duration
        // does not shift it. Three heartbeats in one chunk carry the same time.
        readTime_ = std::chrono::steady_clock::now();
        if (status == S::Success || status == S::Timeout) {
            failures.Succeeded();
            if (length > 0)
                HandleChunk(std::string_view(reinterpret_cast<const char*>(buffer.data()), length), assembler);
        } else if (status == S::DeviceGone || status == S::DeviceRemoved) {
            Guarded(readerId_, [&] { Close(); });
            return;
        } else {
            failures.Failed(status);
        }
        // Other errors are retried without limit, and this pause keeps a lasting error that
        // returns at once from spinning the processor.
        std::this_thread::sleep_for(kReadPause);
    }
}

void ConnectionCore::HandleChunk(std::string_view chunk, detail::LineAssembler& assembler) {
    // Guarded apart from the lines, so a raw handler that throws does not keep the chunk from the
    // assembler, which would then lose or wrongly join lines.
    Guarded(readerId_, [&] { OnRawReceived(chunk); });
    assembler.Feed(chunk, [this](std::string_view line) { HandleLine(line); });
}

void ConnectionCore::HandleLine(std::string_view line) {
    if (closed_) return;  // a handler closed the connection: the rest of the chunk goes unheard
    // The marker may stand anywhere in the line. Such a line does not reach LineReceived, even
    // when its count cannot be parsed.
    if (!detail::IsHeartbeatLine(line)) {
        Guarded(readerId_, [&] { OnLineReceived(line); });
        return;
    }
    // A heartbeat that cannot be parsed is dropped silently; a failing handler is reported.
    Guarded(readerId_, [&] {
        if (auto count = detail::ParseHeartbeatCount(line))
            OnHeartbeatReceived(*count);
    });
}

void ConnectionCore::OnRawReceived(std::string_view data) {
    auto self = owner_.lock();
    if (!self || self->RawReceived.Empty()) return;
    // Copies the text, because the view points into the read buffer, which the next read
    // overwrites, and a handler may keep the args. The Empty check spares that copy when nobody
    // listens.
    DataReceivedEventArgs args{std::string(data), self, readTime_};
    Access::Raise(self->RawReceived, *self, args);
}

void ConnectionCore::OnLineReceived(std::string_view data) {
    auto self = owner_.lock();
    if (!self || self->LineReceived.Empty()) return;
    DataReceivedEventArgs args{std::string(data), self, readTime_};
    Access::Raise(self->LineReceived, *self, args);
}

void ConnectionCore::OnHeartbeatReceived(std::int32_t count) {
    auto self = owner_.lock();
    if (!self) return;
    // Before the handlers, so that theirs is an estimate with this heartbeat in it.
    clock_.Feed(readTime_, DeviceTicks(count), self->Id);
    if (self->HeartbeatReceived.Empty()) return;
    // The text is rounded while DeviceTicks gets the count itself: 123456 becomes 12346 ms and
    // reads 00:00:12.3.
    HeartbeatReceivedEventArgs args{self, detail::FormatTimeOfDay(detail::HeartbeatMilliseconds(count)),
                                    DeviceTicks(count), readTime_};
    Access::Raise(self->HeartbeatReceived, *self, args);
}

void ConnectionCore::OnDeviceDisconnected() {
    auto self = owner_.lock();
    if (!self) return;
    DeviceChangedEventArgs args{false, self};
    Access::Raise(self->DeviceDisconnected, *self, args);
}

}  // namespace Zarel
