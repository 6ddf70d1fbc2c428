// Figure 2 on the libusb backend: event latency from an emulated timing device
// (usbfs emulated by umockdev) to the host's LineReceived, beside a bare
// libusb_bulk_transfer loop on the same emulated device.
//
//   orvo_libusb_bench [--quick]      re-executes itself under umockdev's preload

#include "emulated_device.hpp"
#include "latency.hpp"
#include "report.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/synchronize_invoke.hpp>
#include <zarel/usb_backend.hpp>
#include <zarel/usbio.hpp>

#include "usbio/backend.hpp"

#include <libusb.h>
#include <unistd.h>

#include <any>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
using orvo_test::EmulatedDevice;

// Lines of one device 2 ms apart, as on the simulated bus. A burst on 16 emulated
// devices takes the emulation a few milliseconds (every usbfs call is a round trip to
// umockdev's handler), so bursts there come every 10 ms: still no line meets a pause.
constexpr auto kSpacingOne = 2ms;
constexpr auto kSpacingMany = 10ms;
constexpr char kStopByte = '\x04';  // ends a bare reader's loop

using Devices = std::vector<std::unique_ptr<EmulatedDevice>>;

void WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (!condition() && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

std::string BusPath(libusb_device* device) {
    std::string path = std::to_string(libusb_get_bus_number(device));
    std::array<std::uint8_t, 8> ports{};
    const int count = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    for (int i = 0; i < count; ++i) {
        path.push_back(i == 0 ? '-' : '.');
        path.append(std::to_string(ports[static_cast<std::size_t>(i)]));
    }
    return path;
}

// A thread that reads IN 0x81 of one device with libusb_bulk_transfer, nothing else.
// Each has a libusb context of its own, so that no reader waits for another's event
// handling.
class BareLibusbReader {
public:
    BareLibusbReader(const std::string& busPath, Slot& slot) {
        if (libusb_init(&context_) != 0) throw std::runtime_error("bare libusb reader: libusb_init failed");
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < count && !handle_; ++i)
            if (BusPath(list[i]) == busPath && libusb_open(list[i], &handle_) != 0) handle_ = nullptr;
        libusb_free_device_list(list, 1);
        if (!handle_) {
            libusb_exit(context_);
            throw std::runtime_error("bare libusb reader: no device at " + busPath);
        }
        if (libusb_claim_interface(handle_, 0) != 0) {
            libusb_close(handle_);
            libusb_exit(context_);
            throw std::runtime_error("bare libusb reader: interface 0 not claimed at " + busPath);
        }
        thread_ = std::thread([this, &slot] {
            std::array<unsigned char, 16> buffer{};
            for (;;) {
                int got = 0;
                const int status = libusb_bulk_transfer(handle_, 0x81, buffer.data(), buffer.size(), &got, 0);
                const auto now = Clock::now();
                if (status != 0 || (got == 1 && buffer[0] == kStopByte)) return;
                if (got > 0) slot.Record(now);
            }
        });
    }
    // The device must have been sent kStopByte first.
    ~BareLibusbReader() {
        thread_.join();
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_exit(context_);
    }
    BareLibusbReader(const BareLibusbReader&) = delete;
    BareLibusbReader& operator=(const BareLibusbReader&) = delete;

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::thread thread_;
};

std::vector<FeedTarget> Targets(const Devices& devices) {
    std::vector<FeedTarget> targets;
    for (const auto& d : devices) {
        auto* device = d.get();
        targets.push_back({[device] { return device->PendingReads() > 0; },
                           [device] { device->WaitForPendingReads(1, 20ms); },
                           [device](const std::string& line) { device->Send(line); }});
    }
    return targets;
}

void WaitForReaders(const Devices& devices) {
    for (const auto& d : devices) d->WaitForPendingReads(1, 5s);
}

void WaitForNoClaims(const Devices& devices) {
    for (const auto& d : devices) d->WaitForNoClaims(5s);
}

RoundResult BareRound(const Devices& devices, int bursts, Clock::duration spacing) {
    std::vector<Slot> slots(devices.size());
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(bursts));
    RoundResult result;
    {
        std::vector<std::unique_ptr<BareLibusbReader>> readers;
        for (std::size_t i = 0; i < devices.size(); ++i)
            readers.push_back(std::make_unique<BareLibusbReader>(devices[i]->BusPath(), slots[i]));
        WaitForReaders(devices);
        result = Feed(Targets(devices), slots, bursts, spacing);
        for (const auto& d : devices) d->Send(std::string(1, kStopByte));
    }
    WaitForNoClaims(devices);
    return result;
}

RoundResult LibraryRound(const Devices& devices, int bursts, Clock::duration spacing,
                         Zarel::ISynchronizeInvoke* target) {
    std::vector<Slot> slots(devices.size());
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(bursts));
    RoundResult result;
    {
        Zarel::OrvoUsb manager(target);
        std::vector<std::string> paths;
        for (const auto& device : devices) paths.push_back(device->BusPath());
        const auto connected = StartRecording(manager, paths, slots);
        if (connected.size() != devices.size())
            std::fprintf(stderr, "libusb latency: %zu of %zu devices connected\n", connected.size(), devices.size());
        WaitForReaders(devices);
        result = Feed(Targets(devices), slots, bursts, spacing);
        for (const auto& device : connected) device->Close();
    }
    WaitForNoClaims(devices);
    return result;
}

bool Preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// umockdev works through its preload library: run again with it in place.
[[noreturn]] void RunAgainPreloaded(char** argv) {
    if (std::getenv("ORVO_BENCH_PRELOADED")) {
        std::fprintf(stderr, "libumockdev-preload.so.0 is not loaded after re-executing; is umockdev installed?\n");
        std::exit(2);
    }
    std::string preload = "libumockdev-preload.so.0";
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing) preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ORVO_BENCH_PRELOADED", "1", 1);
    std::array<char, 4096> self{};
    if (readlink("/proc/self/exe", self.data(), self.size() - 1) > 0) execv(self.data(), argv);
    std::perror("execv");
    std::exit(2);
}

}  // namespace
}  // namespace orvo_bench

int main(int argc, char** argv) {
    using namespace orvo_bench;
    if (!Preloaded()) RunAgainPreloaded(argv);
    std::signal(SIGHUP, SIG_IGN);  // an unplugged emulated node hangs up its terminal
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;

    orvo_test::Testbed testbed;  // before the first libusb_init
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Libusb);

    Zarel::SynchronizationQueue queue;
    std::thread pump([&] { queue.RunUntilStopped(); });
    queue.SetOwnerThread(pump.get_id());

    const int rounds = quick ? 1 : 5;
    LatencyFigure figure;
    const LatencyPath paths[] = {LatencyPath::Bare, LatencyPath::Direct, LatencyPath::Queue};
    for (int deviceCount : {1, 16}) {
        Devices devices;
        for (int i = 0; i < deviceCount; ++i) {
            devices.push_back(EmulatedDevice::Plug(testbed, {.serial = "ORVO-B" + std::to_string(i)}));
        }
        WaitUntil([&] { return Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid)->Count() ==
                               static_cast<std::size_t>(deviceCount); },
                  10s);
        const int bursts = deviceCount == 1 ? (quick ? 300 : 2000) : (quick ? 30 : 125);
        const auto spacing = deviceCount == 1 ? kSpacingOne : kSpacingMany;
        for (int round = 0; round < rounds; ++round)
            for (int k = 0; k < 3; ++k) {
                const auto path = paths[(k + round) % 3];
                figure.Add(deviceCount, path,
                           path == LatencyPath::Bare
                               ? BareRound(devices, bursts, spacing)
                               : LibraryRound(devices, bursts, spacing, path == LatencyPath::Queue ? &queue : nullptr));
            }
        for (auto& d : devices) d->Unplug();
        WaitUntil([] { return Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid)->Count() == 0; }, 10s);
    }
    queue.Stop();
    pump.join();
    figure.Print("Figure 2, libusb backend: event latency on emulated usbfs (umockdev), µs",
                 {"One 15-byte line per device from umockdev-emulated timing devices, every " +
                      std::to_string(kSpacingOne.count()) + " ms with 1 device; with 16 devices a burst sends a "
                      "line on all of them back to back every " + std::to_string(kSpacingMany.count()) + " ms. p50 and p99: median over " + std::to_string(rounds) +
                      " interleaved rounds; max: over all rounds. Baseline: one bare thread per device in a "
                      "libusb_bulk_transfer loop (a libusb context of its own, interface 0 claimed) on the same "
                      "emulated device."});
    std::fflush(stdout);
    std::_Exit(0);  // the library's reading threads and libusb's event thread may still be parked
}
