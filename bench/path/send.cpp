// Figure 6: one broadcast Send to N connected devices.

#include "common.hpp"

#include <zarel/orvo_usb.hpp>

#include <map>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
namespace S = Zarel::UsbioStatusCode;

}  // namespace

// Every device count gets its own devices, manager and writers; the timings collect per count in
// the two maps, and the table is built only after the last size. A full run takes 5 blocks of 400,
// so 2000 samples per side and size; a quick one takes 100.
void RunSend(const Options& options) {
    const int blocks = options.quick ? 1 : 5;
    const int perBlock = options.quick ? 100 : 400;
    const std::vector<int> counts = {1, 8, 32};
    std::map<int, std::vector<double>> ours, bare;
    for (int n : counts) {
        auto devices = PlugDevices(n);
        Zarel::OrvoUsb manager;
        manager.Start();
        // The baseline writes the same bytes through write pipes of its own.
        auto list = Zarel::CUsbIo::CreateDeviceList(Zarel::OrvoDeviceInterfaceGuid);
        std::vector<std::unique_ptr<Zarel::CUsbIoWriter>> writers;
        // Each Bind takes the list, so it is destroyed only after the last one.
        for (int i = 0; i < n; ++i) {
            writers.push_back(std::make_unique<Zarel::CUsbIoWriter>());
            writers.back()->Bind(i, 0x01, list, Zarel::OrvoDeviceInterfaceGuid, true);
        }
        Zarel::CUsbIo::DestroyDeviceList(list);
        const std::string command = "START 1";
        // Send adds the carriage return itself, so the baseline has to carry it to write the same
        // bytes: 7 characters plus one.
        const std::string bytes = command + "\r";
        // With alternating blocks, a slow drift in machine speed falls on both sides rather than
        // on one.
        for (int block = 0; block < blocks; ++block) {
            for (int i = 0; i < perBlock; ++i) {
                auto t0 = Clock::now();
                manager.Send(command);
                // The clock is read before push_back runs, so growth of the vector stays outside
                // the sample.
                ours[n].push_back(Micros(Clock::now() - t0));
            }
            for (int i = 0; i < perBlock; ++i) {
                auto t0 = Clock::now();
                for (auto& w : writers) {
                    auto count = static_cast<std::uint32_t>(bytes.size());
                    w->WriteSync(bytes.data(), count, 500);
                }
                bare[n].push_back(Micros(Clock::now() - t0));
            }
            // Outside both timed loops, so it enters no sample.
            for (auto& d : devices) d->ClearWrites();
        }
        for (const auto& d : manager.GetConnectedDevices()) d->Close();
    }
    Bus().Reset();

    Table table("Figure 6: one Send to N devices (simulated bus, µs)",
                {"Devices", "Send ours p50", "p99", "bare WriteSync loop p50", "p99", "p50 ratio", "ours per device"});
    for (int n : counts) {
        const auto o = Summarize(ours[n]), b = Summarize(bare[n]);
        // The last cell divides by n: a p50 of 64 µs for 32 devices shows as 2.00.
        table.Row({std::to_string(n), Fixed(o.p50, 2), Fixed(o.p99, 2), Fixed(b.p50, 2), Fixed(b.p99, 2),
                   Ratio(o.p50, b.p50), Fixed(o.p50 / n, 2)});
        // A baseline p50 of zero records 0, where the table shows "n/a".
        Record("send: one Send to " + std::to_string(n) + " devices, p50 vs bare", b.p50 > 0 ? o.p50 / b.p50 : 0, "x",
               Goal::Report());
        if (n == counts.back()) Record("send: one Send to " + std::to_string(n) + " devices, p50", o.p50, "µs",
                                       Goal::Report());
    }
    table.Note(std::to_string(blocks * perBlock) + " broadcasts of \"START 1\" per size, ours and the baseline in "
               "alternating blocks. Ours: OrvoUsb::Send (appends the carriage return, copies the list, writes "
               "each device with a 500 ms time-out). Bare: WriteSync of the same 8 bytes on one write pipe per "
               "device, in a loop.");
    table.Print();
}

}  // namespace orvo_bench
