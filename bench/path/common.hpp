#pragma once

// Shared pieces of the path benchmarks: options, the simulated bus, and the bare
// layer users (a reader thread on one pipe, a hand-written enumeration pass) that
// give each figure its baseline.

#include "report.hpp"

#include <zarel/guid.hpp>
#include <zarel/simulated_bus.hpp>
#include <zarel/usbio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo_bench {

struct Options {
    bool quick = false;       // fewer samples: for trying the harness, not for the record
    std::string self;         // path of this executable, for the child processes
};

inline Zarel::Sim::SimulatedBus& Bus() { return Zarel::Sim::SimulatedBus::Instance(); }

// An empty bus with `count` devices plugged in, in order.
std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>> PlugDevices(int count);

// Waits until every device has a read blocked on it; false after `timeout`.
bool WaitForBlockedReads(const std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>& devices,
                         std::chrono::milliseconds timeout);

// A thread that reads one IN pipe with ReadSync, nothing else: no pause, no decoding.
class BareReader {
public:
    using OnRead = std::function<void(Clock::time_point, Zarel::UsbioStatus, std::string_view)>;
    // Binds to endpoint 0x81 of the device at `index` of `list`; throws when that fails.
    // With `pause`, sleeps 1 ms after every read with exact sleep timing, as the
    // library's reading thread does.
    BareReader(int index, const Zarel::DeviceListHandle& list, OnRead onRead, bool pause = false);
    ~BareReader();  // closes the pipe (ending a pending read) and joins the thread
    BareReader(const BareReader&) = delete;
    BareReader& operator=(const BareReader&) = delete;

private:
    Zarel::CUsbIoPipe pipe_;
    OnRead onRead_;
    std::thread thread_;
};

// One device connected with the layer's calls alone, as the library's connection
// does it: open, descriptor, configuration, write pipe, read pipe, a reading thread.
class BareConnection {
public:
    // nullptr when the device cannot be connected (already configured, for one).
    static std::unique_ptr<BareConnection> Connect(int index, const Zarel::DeviceListHandle& list);
    ~BareConnection();
    BareConnection(const BareConnection&) = delete;
    BareConnection& operator=(const BareConnection&) = delete;
    Zarel::CUsbIoWriter& Writer() { return writer_; }

    BareConnection() = default;

private:
    Zarel::CUsbIo device_;
    Zarel::CUsbIoWriter writer_;
    std::unique_ptr<BareReader> reader_;
    bool configured_ = false;
};

// A hand-written enumeration pass: snapshot, probe every index, connect what
// connects. Returns the new connections; appends to nothing else.
std::vector<std::unique_ptr<BareConnection>> BarePass();

// The figures.
void RunLatency(const Options& options);      // figure 2 and the read-loop pause
void RunScale(const Options& options);        // figure 2 at 64 and 127 devices
void RunHotPlug(const Options& options);      // figure 3
void RunEnumeration(const Options& options);  // figure 4
void RunEnumerationInstructions(const Options& options);  // under callgrind: bench/enumeration-instructions
void RunConnectionCost(const Options& options);  // figure 5
int RunConnectionCostChild(int argc, char** argv);
void RunSend(const Options& options);         // figure 6
void RunQueue(const Options& options);        // the SynchronizationQueue alone

}  // namespace orvo_bench
