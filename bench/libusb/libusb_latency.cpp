// Figure 2 on the libusb backend: event latency from an emulated timing device
// (usbfs emulated by umockdev) to the host's LineReceived, beside plain libusb readers
// of the same emulated devices in both usual forms: a thread per device blocked in
// libusb_bulk_transfer, and one event thread with an asynchronous transfer per device.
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
#include <atomic>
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
using Zarel::Testing::EmulatedDevice;

// Lines of one device 2 ms apart, as on the simulated bus. Every usbfs call of an
// emulated device is a round trip to umockdev's single handler thread (about 0.6 ms
// here), so a burst on 16 devices takes it some 10 ms and more; bursts 40 ms apart let
// it drain before the next one, so that the figures are the readers' and not the
// emulation's queue.
constexpr auto kSpacingOne = 2ms;
constexpr auto kSpacingMany = 40ms;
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

// One plain form: one context and one event thread for all devices, and one 16-byte
// transfer in flight per device.
// The time is taken in the transfer's callback, where the bytes first reach user
// space, and the transfer goes out again at once: no reading thread, no decoding, no
// pause.
class BareAsyncReaders {
public:
    BareAsyncReaders(const Devices& devices, std::vector<Slot>& slots) {
        if (libusb_init(&context_) != 0) throw std::runtime_error("bare libusb readers: libusb_init failed");
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(context_, &list);
        readers_.resize(devices.size());
        for (std::size_t d = 0; d < devices.size(); ++d) {
            auto& r = readers_[d];
            r.owner = this;
            r.slot = &slots[d];
            for (ssize_t i = 0; i < count && !r.handle; ++i)
                if (BusPath(list[i]) == devices[d]->BusPath() && libusb_open(list[i], &r.handle) != 0) r.handle = nullptr;
            if (!r.handle || libusb_claim_interface(r.handle, 0) != 0)
                throw std::runtime_error("bare libusb readers: no device at " + devices[d]->BusPath());
        }
        libusb_free_device_list(list, 1);
        for (auto& r : readers_) {
            r.transfer = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(r.transfer, r.handle, 0x81, r.buffer.data(), static_cast<int>(r.buffer.size()),
                                      &BareAsyncReaders::Completed, &r, 0);
            if (libusb_submit_transfer(r.transfer) == 0) ++active_;
        }
        thread_ = std::thread([this] {
            while (active_ > 0) {
                timeval wait{0, 100000};
                libusb_handle_events_timeout_completed(context_, &wait, nullptr);
            }
        });
    }
    // Every device must have been sent kStopByte first.
    ~BareAsyncReaders() {
        thread_.join();
        for (auto& r : readers_) {
            if (r.transfer) libusb_free_transfer(r.transfer);
            if (r.handle) {
                libusb_release_interface(r.handle, 0);
                libusb_close(r.handle);
            }
        }
        libusb_exit(context_);
    }
    BareAsyncReaders(const BareAsyncReaders&) = delete;
    BareAsyncReaders& operator=(const BareAsyncReaders&) = delete;

private:
    struct Reader {
        BareAsyncReaders* owner = nullptr;
        Slot* slot = nullptr;
        libusb_device_handle* handle = nullptr;
        libusb_transfer* transfer = nullptr;
        std::array<unsigned char, 16> buffer{};
    };

    static void LIBUSB_CALL Completed(libusb_transfer* transfer) {
        const auto now = Clock::now();
        auto& r = *static_cast<Reader*>(transfer->user_data);
        const bool stop = transfer->status != LIBUSB_TRANSFER_COMPLETED ||
                          (transfer->actual_length == 1 && r.buffer[0] == static_cast<unsigned char>(kStopByte));
        if (!stop && transfer->actual_length > 0) r.slot->Record(now);
        if (stop || libusb_submit_transfer(transfer) != 0) --r.owner->active_;
    }

    libusb_context* context_ = nullptr;
    std::vector<Reader> readers_;  // not resized after the transfers point into it
    std::atomic<int> active_{0};
    std::thread thread_;
};

// The other plain form: a thread per device blocked in libusb_bulk_transfer, one
// context for all; the time taken as the call returns, the next call at once.
class BareSyncReaders {
public:
    BareSyncReaders(const Devices& devices, std::vector<Slot>& slots) {
        if (libusb_init(&context_) != 0) throw std::runtime_error("bare libusb readers: libusb_init failed");
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list(context_, &list);
        handles_.resize(devices.size(), nullptr);
        for (std::size_t d = 0; d < devices.size(); ++d) {
            for (ssize_t i = 0; i < count && !handles_[d]; ++i)
                if (BusPath(list[i]) == devices[d]->BusPath() && libusb_open(list[i], &handles_[d]) != 0)
                    handles_[d] = nullptr;
            if (!handles_[d] || libusb_claim_interface(handles_[d], 0) != 0)
                throw std::runtime_error("bare libusb readers: no device at " + devices[d]->BusPath());
        }
        libusb_free_device_list(list, 1);
        for (std::size_t d = 0; d < devices.size(); ++d)
            threads_.emplace_back([handle = handles_[d], slot = &slots[d]] {
                std::array<unsigned char, 16> buffer{};
                for (;;) {
                    int got = 0;
                    const int status = libusb_bulk_transfer(handle, 0x81, buffer.data(),
                                                            static_cast<int>(buffer.size()), &got, 0);
                    const auto now = Clock::now();
                    if (status != 0 || (got == 1 && buffer[0] == static_cast<unsigned char>(kStopByte))) return;
                    if (got > 0) slot->Record(now);
                }
            });
    }
    // Every device must have been sent kStopByte first.
    ~BareSyncReaders() {
        for (auto& t : threads_) t.join();
        for (auto* h : handles_) {
            libusb_release_interface(h, 0);
            libusb_close(h);
        }
        libusb_exit(context_);
    }
    BareSyncReaders(const BareSyncReaders&) = delete;
    BareSyncReaders& operator=(const BareSyncReaders&) = delete;

private:
    libusb_context* context_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
    std::vector<std::thread> threads_;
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

template <class Readers>
RoundResult BareRound(const Devices& devices, int bursts, Clock::duration spacing) {
    std::vector<Slot> slots(devices.size());
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(bursts));
    RoundResult result;
    {
        Readers readers(devices, slots);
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

    Zarel::Testing::Testbed testbed;  // before the first libusb_init
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Libusb);

    Zarel::SynchronizationQueue queue;
    std::thread pump([&] { queue.RunUntilStopped(); });
    queue.SetOwnerThread(pump.get_id());

    const int rounds = quick ? 1 : 3;
    LatencyFigure figure;
    const LatencyPath paths[] = {LatencyPath::Bare, LatencyPath::BareAsync, LatencyPath::Direct, LatencyPath::Queue};
    auto roundOf = [&](LatencyPath path, const Devices& devices, int bursts, Clock::duration spacing) {
        switch (path) {
            case LatencyPath::Bare: return BareRound<BareSyncReaders>(devices, bursts, spacing);
            case LatencyPath::BareAsync: return BareRound<BareAsyncReaders>(devices, bursts, spacing);
            default: return LibraryRound(devices, bursts, spacing, path == LatencyPath::Queue ? &queue : nullptr);
        }
    };
    for (int deviceCount : {1, 16}) {
        Devices devices;
        for (int i = 0; i < deviceCount; ++i) {
            devices.push_back(EmulatedDevice::Plug(testbed, {.serial = "ORVO-B" + std::to_string(i)}));
        }
        WaitUntil([&] { return Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid)->Count() ==
                               static_cast<std::size_t>(deviceCount); },
                  10s);
        const int bursts = deviceCount == 1 ? (quick ? 300 : 1000) : (quick ? 20 : 60);
        const auto spacing = deviceCount == 1 ? kSpacingOne : kSpacingMany;
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < std::size(paths); ++k) {
                const auto path = paths[(k + static_cast<std::size_t>(round)) % std::size(paths)];
                figure.Add(deviceCount, path, roundOf(path, devices, bursts, spacing));
            }
        for (auto& d : devices) d->Unplug();
        WaitUntil([] { return Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid)->Count() == 0; }, 10s);
    }
    queue.Stop();
    pump.join();
    figure.Print("Figure 2, libusb backend: event latency on emulated usbfs (umockdev), µs", "libusb latency",
                 [](int n, LatencyPath) {
                     return n == 16 ? LatencyGoals{Goal::Below(1.5), Goal::Below(2), Goal::Report()} : LatencyGoals{};
                 },
                 {"One 15-byte line per device from umockdev-emulated timing devices, every " +
                  std::to_string(kSpacingOne.count()) + " ms with 1 device; with 16 devices a burst sends a line on "
                  "all of them back to back every " + std::to_string(kSpacingMany.count()) +
                  " ms. p50 and p99: median over " + std::to_string(rounds) +
                  " interleaved rounds; max: over all rounds. Baselines, plain libusb readers of the same devices: a "
                  "thread per device in libusb_bulk_transfer (16 bytes, the time taken as it returns; the ratios "
                  "are against it), and one context with one event thread for all devices and one 16-byte transfer "
                  "in flight per device, the time taken in the completion callback and the transfer submitted "
                  "again at once. Neither has a decoding step or a pause."});
    std::fflush(stdout);
    std::_Exit(0);  // the library's reading threads and libusb's event thread may still be parked
}
