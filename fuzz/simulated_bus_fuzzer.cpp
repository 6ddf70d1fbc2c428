// The device manager and its connections on the simulated bus, driven by the input: it
// plugs and unplugs devices, queues chunks and read statuses, injects faults, and makes
// the host call Start, Dispose, Send, Close and the queries, or replace the manager, in
// any order. Afterwards everything is closed and unplugged, and the run must leave no
// open handle, no stray configuration and no live connection behind, with every
// connection announced once, closed once, its raw chunks exactly the chunks that the
// bus handed to its reader, and its events what the reference model makes of them.

#include <zarel/orvo_usb.hpp>
#include <zarel/orvo_usb_exception.hpp>
#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "reliability/stream_model.hpp"
#include "usbio/sim/sim_access.hpp"
#include "usbio/sim/sim_device_state.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zarel::OrvoUsb;
using Zarel::OrvoUsbDevice;
using Zarel::UsbioStatus;
using Zarel::Reliability::ModelEvent;
using Zarel::Sim::Operation;
using Zarel::Sim::VirtualDevice;
namespace S = Zarel::UsbioStatusCode;

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 10s;  // only ever reached when something is stuck
constexpr std::size_t kMaxDevices = 5;
constexpr int kMaxSteps = 64;

constexpr UsbioStatus kStatuses[] = {S::Timeout, S::DeviceGone,        S::DeviceRemoved,        S::IoError, S::Success,
                                     S::NotOpen, S::AlreadyConfigured, S::NoSuchDeviceInstance, 0xE0001234};

// What one connection raised through the manager that made it.
struct ConnectionLog {
    std::shared_ptr<OrvoUsbDevice> device;  // held until the checks are done
    int generation = 0;                     // which manager made it
    std::string path;
    int connected = 0;
    int disconnected = 0;
    bool closedByItself = false;  // on its reading thread, so it handled every chunk in full
    std::vector<std::string> raw;
    std::vector<ModelEvent> events;
    std::vector<int> announcedIds;
};

struct DeviceRecord {
    std::shared_ptr<VirtualDevice> device;
    std::vector<std::string> queuedChunks;
    bool unconfigureFaulted = false;
};

class Harness {
public:
    explicit Harness(FuzzInput& input) : in_(input), host_(std::this_thread::get_id()) { NewManager(); }

    void Run() {
        for (int step = 0; step < kMaxSteps && !in_.Empty(); ++step) Step();
        Finish();
    }

private:
    void Step() {
        const int op = in_.Range(0, 13);
        Trace("step " + std::to_string(step_++) + ": op " + std::to_string(op) + ", " +
              std::to_string(devices_.size()) + " devices");
        switch (op) {
            case 0:
                if (devices_.size() < kMaxDevices) {
                    auto device = Zarel::Sim::SimulatedBus::Instance().Plug();
                    {
                        auto& state = Zarel::Sim::LibraryAccess::State(*device);
                        std::lock_guard lock(state.mutex);
                        state.recordDeliveries = true;
                    }
                    devices_.push_back({std::move(device), {}, false});
                }
                break;
            case 1:
                if (auto* d = PickDevice())
                    Zarel::Sim::SimulatedBus::Instance().Unplug(d->device,
                                                                in_.Bool() ? S::DeviceGone : S::DeviceRemoved);
                break;
            case 2:
                if (auto* d = PickDevice()) {
                    // Up to four reads' worth: the bus splits what a read cannot take.
                    std::string chunk = in_.Bytes(in_.Range<std::size_t>(1, 64));
                    if (chunk.empty()) break;
                    d->queuedChunks.push_back(chunk);
                    d->device->QueueChunk(std::move(chunk));
                }
                break;
            case 3:
                if (auto* d = PickDevice()) d->device->QueueReadStatus(in_.Pick(kStatuses));
                break;
            case 4:
                if (auto* d = PickDevice()) {
                    auto operation = static_cast<Operation>(in_.Range(0, 7));
                    if (operation == Operation::UnconfigureDevice) d->unconfigureFaulted = true;
                    d->device->FailNext(operation, in_.Pick(kStatuses) | 0xE0000000, in_.Range(1, 3));
                }
                break;
            case 5: Zarel::Sim::SimulatedBus::Instance().FailNextDeviceList(in_.Range(1, 2)); break;
            case 6: try { manager_->Start();
                } catch (const Zarel::OrvoUsbException&) {
                    // only the snapshot may fail, and only when it was made to
                }
                break;
            case 7: manager_->Dispose(); break;
            case 8: {
                std::string command = in_.Bytes(in_.Range<std::size_t>(0, 24));
                SentByManager(command);
                manager_->Send(command);
                break;
            }
            case 9:
                if (auto connection = PickConnection()) {
                    if (in_.Bool())
                        connection->Close();
                    else
                        connection->Dispose();
                }
                break;
            case 10:
                if (auto connection = PickConnection()) {
                    std::string command = in_.Bytes(in_.Range<std::size_t>(0, 24));
                    Sent(command);
                    connection->Send(command);
                }
                break;
            case 11: Inspect(); break;
            case 12: NewManager(); break;
            case 13: Drain(); break;
        }
    }

    DeviceRecord* PickDevice() {
        if (devices_.empty()) return nullptr;
        return &devices_[in_.Range<std::size_t>(0, devices_.size() - 1)];
    }

    std::shared_ptr<OrvoUsbDevice> PickConnection() {
        auto all = Connections();
        if (all.empty()) return nullptr;
        return all[in_.Range<std::size_t>(0, all.size() - 1)];
    }

    std::vector<std::shared_ptr<OrvoUsbDevice>> Connections() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<OrvoUsbDevice>> all;
        for (const auto& [key, log] : logs_) all.push_back(log.device);
        return all;
    }

    void SentByManager(const std::string& command) {
        Sent(!command.empty() && command.back() == '\r' ? command : command + '\r');
    }
    void Sent(const std::string& bytes) { sent_.insert(bytes); }

    // The connected list: no connection twice, numbered in connection order, made by
    // this manager (perhaps by a hot-plug pass that has not announced it yet).
    void Inspect() {
        const auto listed = manager_->GetConnectedDevices();
        ORVO_FUZZ_CHECK(manager_->AttachedDevicesCount() >= 0);
        ORVO_FUZZ_CHECK(manager_->ConnectedDevicesCount() >= 0);
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (i > 0) ORVO_FUZZ_CHECK(listed[i - 1]->Id < listed[i]->Id);
            Seen(listed[i], generation_);
        }
    }

    // A connection that is open on a plugged device keeps reading until its input is gone.
    void Drain() {
        for (const auto& connection : Connections()) {
            const auto until = Clock::now() + kDeadline;
            for (;;) {
                const auto* d = DeviceAt(connection->Info().Path);
                if (!d || connection->IsClosed() || !d->device->IsPlugged() || d->device->WaitUntilInputDrained(2ms))
                    break;
                ORVO_FUZZ_CHECK(Clock::now() < until);
            }
        }
    }

    const DeviceRecord* DeviceAt(const std::string& path) const {
        for (const auto& d : devices_)
            if (d.device->Path() == path) return &d;
        return nullptr;
    }

    void NewManager() {
        if (manager_) {
            // The old manager closes nothing: its connections stay with the harness. Once
            // disposed it runs no further pass, so the list holds all that it made.
            manager_->Dispose();
            const auto listed = manager_->GetConnectedDevices();
            {
                std::lock_guard lock(mutex_);
                for (const auto& device : listed) Seen(device, generation_);
            }
            manager_.reset();
        }
        manager_ = std::make_unique<OrvoUsb>();
        const int generation = ++generation_;
        manager_->DeviceConnected.Add([this, generation](OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
            ORVO_FUZZ_CHECK(e.Connected && e.Device);
            std::lock_guard lock(mutex_);
            auto& log = Seen(e.Device, generation);
            ++log.connected;
            log.announcedIds.push_back(e.Device->Id);
            // Passes of Start and of the hot-plug thread may announce interleaved, but
            // each thread's announcements come in connection order.
            int& last = lastId_[{generation, std::this_thread::get_id()}];
            ORVO_FUZZ_CHECK(e.Device->Id > last);
            last = e.Device->Id;
            changed_.notify_all();
        });
        manager_->DeviceDisconnected.Add([this, generation](OrvoUsb&, Zarel::DeviceChangedEventArgs& e) {
            ORVO_FUZZ_CHECK(!e.Connected && e.Device && e.Device->IsClosed());
            std::lock_guard lock(mutex_);
            auto& log = Seen(e.Device, generation);
            ++log.disconnected;
            log.closedByItself = std::this_thread::get_id() != host_;
            changed_.notify_all();
        });
        manager_->RawReceived.Add([this, generation](OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
            ORVO_FUZZ_CHECK(!e.Data.empty() && e.Data.size() <= 16);
            std::lock_guard lock(mutex_);
            Seen(e.Device, generation).raw.push_back(e.Data);
        });
        manager_->LineReceived.Add([this, generation](OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
            std::lock_guard lock(mutex_);
            Seen(e.Device, generation).events.push_back({ModelEvent::Line, e.Data});
        });
        manager_->HeartbeatReceived.Add([this, generation](OrvoUsb&, Zarel::HeartbeatReceivedEventArgs& e) {
            std::lock_guard lock(mutex_);
            Seen(e.Device, generation).events.push_back({ModelEvent::Heartbeat, e.Time});
        });
    }

    // The log of a connection, made on first sight; under mutex_ once handlers may run.
    ConnectionLog& Seen(const std::shared_ptr<OrvoUsbDevice>& device, int generation) {
        ORVO_FUZZ_CHECK(device);
        auto [it, made] = logs_.try_emplace(device.get());
        if (made) {
            it->second.device = device;
            it->second.generation = generation;
            it->second.path = device->Info().Path;
        }
        // A connection is relayed by the manager that made it and by no other.
        ORVO_FUZZ_CHECK(it->second.generation == generation);
        return it->second;
    }

    void Finish() {
        Trace("finish");
        auto& bus = Zarel::Sim::SimulatedBus::Instance();
        // No pass from here on; whatever the last one connected is listed.
        manager_->Dispose();
        {
            const auto listed = manager_->GetConnectedDevices();
            std::lock_guard lock(mutex_);
            for (const auto& device : listed) Seen(device, generation_);
        }
        // A connection whose device has gone closes itself; the host closes the rest.
        const auto until = Clock::now() + kDeadline;
        for (const auto& connection : Connections()) {
            const auto* d = DeviceAt(connection->Info().Path);
            ORVO_FUZZ_CHECK(d);
            while (!d->device->IsPlugged() && !connection->IsClosed()) {
                ORVO_FUZZ_CHECK(Clock::now() < until);
                std::this_thread::yield();
            }
        }
        for (const auto& connection : Connections()) connection->Close();

        // Nothing left open, nothing configured that a connection could have undone, and
        // no byte on an OUT endpoint that the host did not send.
        for (const auto& d : devices_) {
            ORVO_FUZZ_CHECK(d.device->OpenHandleCount() == 0);
            for (const auto& write : d.device->Writes()) ORVO_FUZZ_CHECK(sent_.count(write) == 1);
            if (d.device->IsPlugged() && !d.unconfigureFaulted) ORVO_FUZZ_CHECK(!d.device->IsConfigured());
        }

        // Every connection of the living manager is announced and reports its close.
        {
            std::unique_lock lock(mutex_);
            const bool allReported = changed_.wait_for(lock, kDeadline, [&] {
                return std::all_of(logs_.begin(), logs_.end(), [&](const auto& entry) {
                    const auto& log = entry.second;
                    return log.generation != generation_ || (log.connected > 0 && log.disconnected > 0);
                });
            });
            ORVO_FUZZ_CHECK(allReported);
            // Its Ids run 1, 2, 3, ... with no gap: a failed construction uses none up.
            int connections = 0;
            std::set<int> ids;
            for (const auto& [key, log] : logs_) {
                if (log.generation != generation_) continue;
                ++connections;
                ids.insert(log.announcedIds.begin(), log.announcedIds.end());
            }
            ORVO_FUZZ_CHECK(static_cast<int>(ids.size()) == connections);
            ORVO_FUZZ_CHECK(ids.empty() || (*ids.begin() == 1 && *ids.rbegin() == connections));
        }
        ORVO_FUZZ_CHECK(manager_->ConnectedDevicesCount() == 0);
        ORVO_FUZZ_CHECK(manager_->GetConnectedDevices().empty());

        bus.Reset();
        manager_.reset();
        Trace("checks");

        std::vector<std::weak_ptr<OrvoUsbDevice>> released;
        {
            std::lock_guard lock(mutex_);
            for (const auto& d : devices_) CheckDeliveries(d);
            for (auto& [key, log] : logs_) CheckLog(log);
            for (auto& [key, log] : logs_) {
                released.push_back(log.device);
                log.device.reset();
            }
        }
        Trace("waiting for the connections to end");
        // With every holder gone, each connection and its reading thread must end.
        const auto ended = Clock::now() + kDeadline;
        for (const auto& weak : released) {
            while (!weak.expired()) {
                ORVO_FUZZ_CHECK(Clock::now() < ended);
                std::this_thread::yield();
            }
        }
    }

    // The oracle of what reached the host: the bus numbers a device's readers in the
    // order they were bound, and each connection binds one, as its last step of
    // construction, so the device's connections in the order they were made (manager,
    // then Id) own readers 1, 2, 3, ... A connection raised exactly the chunks that
    // its reader took, in order: a dropped, doubled or reordered chunk fails here.
    void CheckDeliveries(const DeviceRecord& d) const {
        std::vector<const ConnectionLog*> made;
        for (const auto& [key, log] : logs_)
            if (log.path == d.device->Path()) made.push_back(&log);
        std::sort(made.begin(), made.end(), [](const ConnectionLog* a, const ConnectionLog* b) {
            return std::pair(a->generation, a->device->Id) < std::pair(b->generation, b->device->Id);
        });
        auto& state = Zarel::Sim::LibraryAccess::State(*d.device);
        std::lock_guard lock(state.mutex);
        // The bus handed out its queue's bytes in order, in reads of at most 16 bytes.
        std::string queued, taken;
        for (const auto& chunk : d.queuedChunks) queued += chunk;
        for (const auto& delivery : state.deliveries) {
            ORVO_FUZZ_CHECK(!delivery.bytes.empty() && delivery.bytes.size() <= 16);
            taken += delivery.bytes;
        }
        ORVO_FUZZ_CHECK(queued.compare(0, taken.size(), taken) == 0);
        ORVO_FUZZ_CHECK(static_cast<int>(made.size()) == state.readersBound);
        for (std::size_t i = 0; i < made.size(); ++i) {
            const ConnectionLog& log = *made[i];
            std::vector<std::string> reads;
            for (const auto& delivery : state.deliveries)
                if (delivery.reader == static_cast<int>(i) + 1) reads.push_back(delivery.bytes);
            Trace("reader " + std::to_string(i + 1) + " of " + d.device->Path() + ": took " +
                  std::to_string(reads.size()) + ", raised " + std::to_string(log.raw.size()));
            ORVO_FUZZ_CHECK(log.raw.size() <= reads.size());
            ORVO_FUZZ_CHECK(std::equal(log.raw.begin(), log.raw.end(), reads.begin()));
            if (log.generation != generation_) continue;  // a replaced manager relays no more
            // A read that ends while the host closes the connection may go unraised: only
            // the last one, and never when the connection closed itself.
            const std::size_t unraised = reads.size() - log.raw.size();
            ORVO_FUZZ_CHECK(unraised == 0 || (unraised == 1 && !log.closedByItself));
        }
    }

    void CheckLog(const ConnectionLog& log) const {
        Trace("connection " + std::to_string(log.announcedIds.empty() ? 0 : log.announcedIds[0]) + " of manager " +
              std::to_string(log.generation) + ": " + std::to_string(log.raw.size()) + " chunks, " +
              std::to_string(log.events.size()) + " events, " +
              (log.closedByItself ? "closed itself" : "closed by host"));
        // A replaced manager may be gone before its last announcements or closes.
        ORVO_FUZZ_CHECK(log.connected <= 1 && log.disconnected <= 1);
        if (log.generation == generation_) ORVO_FUZZ_CHECK(log.connected == 1 && log.disconnected == 1);

        // What it raised is what its chunks make, all of it when it closed itself
        // (it had then finished every chunk), else a beginning of it.
        const auto expected = Zarel::Reliability::ModelEvents(log.raw);
        if (log.generation == generation_ && log.closedByItself)
            ORVO_FUZZ_CHECK(log.events == expected);
        else
            ORVO_FUZZ_CHECK(Zarel::Reliability::IsPrefix(log.events, expected));

    }

    // ORVO_FUZZ_TRACE=1 tells what a reproducer does, on standard error.
    static void Trace(const std::string& text) {
        static const bool enabled = std::getenv("ORVO_FUZZ_TRACE") != nullptr;
        static const auto start = Clock::now();
        if (!enabled) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::fprintf(stderr, "%6lld ms  %s\n", static_cast<long long>(ms), text.c_str());
    }

    FuzzInput& in_;
    int step_ = 0;
    const std::thread::id host_;
    std::vector<DeviceRecord> devices_;
    std::set<std::string> sent_;
    std::unique_ptr<OrvoUsb> manager_;
    int generation_ = 0;

    std::mutex mutex_;  // guards what the handlers touch, below
    std::condition_variable changed_;
    std::map<const OrvoUsbDevice*, ConnectionLog> logs_;
    std::map<std::pair<int, std::thread::id>, int> lastId_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool selected = [] {
        Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
        return true;
    }();
    (void)selected;
    Zarel::Sim::SimulatedBus::Instance().Reset();
    FuzzInput input(data, size);
    Harness(input).Run();
    return 0;
}
