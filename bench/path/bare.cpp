/*
 * Connects simulated devices with the USB layer's calls alone, as the baseline for the library's
 * own connections. BarePass probes the indexes of one device list and hands each device that opens
 * to BareConnection::Connect, which configures it and binds a write pipe and a BareReader. The
 * reader blocks in ReadSync on its own thread and passes each result to a callback. Teardown
 * relies on order: a pipe is closed before its thread is joined, and the pipes go before the
 * device.
 */
#include "common.hpp"

#include <zarel/usbio_status.hpp>

#include <array>
#include <cstring>
#include <stdexcept>

#include <sys/prctl.h>

namespace orvo_bench {

namespace S = Zarel::UsbioStatusCode;
using Zarel::OrvoDeviceInterfaceGuid;

std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> PlugDevices(int count) {
    Bus().Reset();
    std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> devices;
    for (int i = 0; i < count; ++i) devices.push_back(Bus().Plug());
    return devices;
}

bool WaitForBlockedReads(const std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>& devices,
                         std::chrono::milliseconds timeout) {
    // One deadline for all devices: if the first takes 4 s of 10 s, the others share the remaining
    // 6 s. Once it has passed, the wait is clamped to 0, so a device already blocked still counts.
    auto until = Clock::now() + timeout;
    for (const auto& d : devices) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (!d->WaitForBlockedRead(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

BareReader::BareReader(int index, const Zarel::DeviceListHandle& list, OnRead onRead, bool pause)
    : onRead_(std::move(onRead)) {
    // Throws before the thread exists, so there is nothing to join.
    if (pipe_.Bind(index, 0x81, list, OrvoDeviceInterfaceGuid, true) != S::Success)
        throw std::runtime_error("bare reader: Bind failed");
    thread_ = std::thread([this, pause] {
        // Timer slack belongs to the calling thread, so it is set in here. 1 ns replaces Linux's
        // usual 50 µs, which would stretch each 1 ms sleep.
        if (pause) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        std::array<std::uint8_t, 16> buffer{};
        for (;;) {
            // Set anew on each turn, because ReadSync changes it to the number of bytes read.
            std::uint32_t length = buffer.size();
            const auto status = pipe_.ReadSync(buffer.data(), length, Zarel::InfiniteTimeout);
            const auto now = Clock::now();
            if (status != S::Success) {
                onRead_(now, status, {});
                return;  // closed, or the device is gone
            }
            // The view points into the buffer that the next read overwrites, so a callback must
            // copy what it wants to keep.
            onRead_(now, status, std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

BareReader::~BareReader() {
    // The read has no timeout, so the join would hang without this close.
    pipe_.Close();
    thread_.join();
}

std::unique_ptr<BareConnection> BareConnection::Connect(int index, const Zarel::DeviceListHandle& list) {
    auto c = std::make_unique<BareConnection>();
    if (c->device_.Open(index, list, OrvoDeviceInterfaceGuid, true) != S::Success) return nullptr;
    Zarel::USB_DEVICE_DESCRIPTOR descriptor{};
    if (c->device_.GetDeviceDescriptor(descriptor) != S::Success) return nullptr;
    Zarel::USBIO_SET_CONFIGURATION request;
    std::memset(&request, 0, sizeof request);
    request.NbOfInterfaces = 1;
    request.InterfaceList[0].MaximumTransferSize = 4096;
    if (c->device_.SetConfiguration(request) != S::Success) return nullptr;
    // Set only after success, so that a failed attempt on a device someone else has configured
    // does not unconfigure it.
    c->configured_ = true;
    if (c->writer_.Bind(index, 0x01, list, OrvoDeviceInterfaceGuid, true) != S::Success) return nullptr;
    c->reader_ = std::make_unique<BareReader>(index, list, [](Clock::time_point, Zarel::UsbioStatus, std::string_view) {});
    return c;
}

BareConnection::~BareConnection() {
    writer_.Close();
    reader_.reset();
    if (configured_) device_.UnconfigureDevice();
    device_.Close();
}

std::vector<std::unique_ptr<BareConnection>> BarePass() {
    std::vector<std::unique_ptr<BareConnection>> connected;
    auto list = Zarel::CUsbIo::CreateDeviceList(OrvoDeviceInterfaceGuid);
    if (!list) throw std::runtime_error("bare pass: no device list");
    Zarel::CUsbIo probe;
    for (int index = 0;; ++index) {
        const auto status = probe.Open(index, list, OrvoDeviceInterfaceGuid, true);
        // Only this status ends the pass; an index that fails to open otherwise is skipped.
        if (status == S::NoSuchDeviceInstance) break;
        probe.Close();
        if (status != S::Success) continue;
        if (auto c = BareConnection::Connect(index, list)) connected.push_back(std::move(c));
    }
    Zarel::CUsbIo::DestroyDeviceList(list);
    return connected;
}

}  // namespace orvo_bench
