// Churn: virtual devices plugged, streaming and unplugged at random while host threads
// send, query, close devices, and the manager is disposed and started again; passes
// come from Start and from the hot-plug thread answering the plugs. Bounded in
// rounds and in time: a few seconds by default, longer with ORVO_CHURN_SECONDS (and
// ORVO_CHURN_ROUNDS), e.g. run the test binary with ORVO_CHURN_SECONDS=600.
//
// Afterwards: every line whose bytes a connection read was raised exactly once and in
// order (checked against the reference model, and by the sequence numbers the devices
// write), every connection was announced and closed exactly once, nothing holds a
// handle, and every connection is freed. A watchdog ends a run that stops making
// progress, with a hint for getting a thread dump.

#include <zarel/orvo_usb.hpp>

#include "reliability/stream_model.hpp"
#include "support/sim_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace Zarel::Testing {
namespace {

using Reliability::ModelEvent;
using DevicePtr = std::shared_ptr<OrvoUsbDevice>;
using Clock = std::chrono::steady_clock;

int EnvironmentNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    int value = 0;
    if (!text || std::from_chars(text, text + std::strlen(text), value).ec != std::errc() || value <= 0)
        return fallback;
    return value;
}

// Set on the threads this test makes, so a close can tell whose it was.
thread_local bool tTestThread = false;

// One virtual device and the lines written to it. A line is "d<serial>:<sequence>",
// a heartbeat, or the one-byte reply "O"; each goes in whole, cut into chunks.
struct Stream {
    std::shared_ptr<Sim::VirtualDevice> device;
    int serial = 0;
    std::mutex mutex;  // one writer at a time, so lines do not interleave
    int nextSequence = 0;
    std::vector<std::string> queued;
};

// What one connection raised through the manager.
struct ConnectionLog {
    DevicePtr device;
    std::string path;
    int connected = 0;
    int disconnected = 0;
    bool closedItself = false;
    std::vector<std::string> raw;
    std::vector<ModelEvent> events;
};

class ChurnTest : public SimBusTest {
protected:
    void Record(OrvoUsb& manager) {
        manager.DeviceConnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) {
            std::lock_guard lock(mutex_);
            ++Log(e.Device).connected;
            // Passes on different threads may announce interleaved; each thread's
            // announcements come in connection order.
            announcedIds_[std::this_thread::get_id()].push_back(e.Device->Id);
        });
        manager.PnPDeviceAttached.Add([this](OrvoUsb&, EventArgs&) { ++hotPlugPasses_; });
        manager.PnPDeviceDetached.Add([this](OrvoUsb&, EventArgs&) { ++hotPlugPasses_; });
        manager.DeviceDisconnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) {
            std::lock_guard lock(mutex_);
            auto& log = Log(e.Device);
            ++log.disconnected;
            log.closedItself = !tTestThread;
            changed_.notify_all();
        });
        manager.RawReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) {
            std::lock_guard lock(mutex_);
            Log(e.Device).raw.push_back(e.Data);
        });
        manager.LineReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) {
            std::lock_guard lock(mutex_);
            Log(e.Device).events.push_back({ModelEvent::Line, e.Data});
        });
        manager.HeartbeatReceived.Add([this](OrvoUsb&, HeartbeatReceivedEventArgs& e) {
            std::lock_guard lock(mutex_);
            Log(e.Device).events.push_back({ModelEvent::Heartbeat, e.Time});
        });
    }

    ConnectionLog& Log(const DevicePtr& device) {
        auto [it, made] = logs_.try_emplace(device.get());
        if (made) {
            it->second.device = device;
            it->second.path = device->Info().Path;
        }
        return it->second;
    }

    std::shared_ptr<Stream> Plug() {
        auto stream = std::make_shared<Stream>();
        stream->device = bus().Plug();
        std::lock_guard lock(streamsMutex_);
        stream->serial = static_cast<int>(streams_.size());
        streams_.push_back(stream);
        return stream;
    }

    std::vector<std::shared_ptr<Stream>> Plugged() const {
        std::lock_guard lock(streamsMutex_);
        std::vector<std::shared_ptr<Stream>> plugged;
        for (const auto& s : streams_)
            if (s->device->IsPlugged()) plugged.push_back(s);
        return plugged;
    }

    // One whole line, in chunks of 1 to 16 bytes.
    static void WriteLine(Stream& stream, std::mt19937& random) {
        std::lock_guard lock(stream.mutex);
        std::string line;
        switch (random() % 8) {
            case 0: line = "ORVO: " + std::to_string(static_cast<std::int32_t>(random())) + "\r"; break;
            case 1: line = "O"; break;  // a one-byte reply, read on its own
            default:
                line = "d" + std::to_string(stream.serial) + ":" + std::to_string(stream.nextSequence++) +
                       (random() % 2 ? "\r\n" : "\r");
        }
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t length = line == "O" ? 1 : 1 + random() % 16;
            std::string chunk = line.substr(at, length);
            at += chunk.size();
            stream.queued.push_back(chunk);
            stream.device->QueueChunk(std::move(chunk));
        }
    }

    void Sent(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        sent_.insert(bytes);
    }

    // A host thread's one action on the manager or a connection.
    void HostAction(OrvoUsb& manager, std::mt19937& random, int& counter) {
        switch (random() % 8) {
            case 0:
            case 1: {
                const std::string command = "cmd" + std::to_string(counter++);
                Sent(command + "\r");
                manager.Send(command);
                break;
            }
            case 2:
            case 3: {
                const auto listed = manager.GetConnectedDevices();
                for (std::size_t i = 1; i < listed.size(); ++i)
                    EXPECT_LT(listed[i - 1]->Id, listed[i]->Id) << "listed out of connection order";
                break;
            }
            case 4:
                EXPECT_GE(manager.AttachedDevicesCount(), 0);
                EXPECT_GE(manager.ConnectedDevicesCount(), 0);
                break;
            case 5:
            case 6: {
                const auto listed = manager.GetConnectedDevices();
                if (listed.empty()) break;
                const std::string command = "dev" + std::to_string(counter++);
                Sent(command);
                listed[random() % listed.size()]->Send(command);
                break;
            }
            case 7: {
                const auto listed = manager.GetConnectedDevices();
                if (!listed.empty() && random() % 8 == 0) listed[random() % listed.size()]->Close();
                break;
            }
        }
    }

    // The controller's one change to the bus or the manager.
    void ControllerAction(OrvoUsb& manager, std::mt19937& random) {
        switch (random() % 10) {
            case 0:
            case 1:
                if (Plugged().size() < 6) Plug();
                break;
            case 2: {
                auto plugged = Plugged();
                if (plugged.empty()) break;
                bus().Unplug(plugged[random() % plugged.size()]->device,
                             random() % 2 ? UsbioStatusCode::DeviceGone : UsbioStatusCode::DeviceRemoved);
                break;
            }
            case 3: manager.Dispose(); break;
            case 4: manager.Start(); break;
            case 5:
            case 6:
                // The pass that connects what was plugged meanwhile.
                manager.Dispose();
                manager.Start();
                break;
            default: break;  // let the devices stream
        }
    }

    // Paces the rounds by the devices: a connection that is open on a plugged device
    // reads all that was queued for it.
    void Drain(const OrvoUsb& manager) {
        for (const auto& connection : manager.GetConnectedDevices()) {
            std::shared_ptr<Stream> stream;
            {
                std::lock_guard lock(streamsMutex_);
                for (const auto& s : streams_)
                    if (s->device->Path() == connection->Info().Path) stream = s;
            }
            ASSERT_TRUE(stream);
            EXPECT_TRUE(WaitUntil([&] {
                return connection->IsClosed() || !stream->device->IsPlugged() ||
                       stream->device->WaitUntilInputDrained(std::chrono::milliseconds(2));
            })) << "a connection stopped reading "
                << stream->device->Path();
        }
    }

    void CheckConnection(const ConnectionLog& log) {
        SCOPED_TRACE("connection " + std::to_string(log.device->Id) + " on " + log.path);
        EXPECT_EQ(log.connected, 1);
        EXPECT_EQ(log.disconnected, 1);
        const auto expected = Reliability::ModelEvents(log.raw);
        if (log.closedItself)
            EXPECT_EQ(log.events, expected) << "a connection that saw its device go must have raised every line";
        else
            EXPECT_TRUE(Reliability::IsPrefix(log.events, expected)) << "events out of order or invented";
    }

    // The numbered lines of one device, over all its connections in connection order:
    // each at most once, in the order written.
    void CheckSequences(const Stream& stream) {
        std::vector<const ConnectionLog*> connections;
        for (const auto& [key, log] : logs_)
            if (log.path == stream.device->Path()) connections.push_back(&log);
        std::sort(connections.begin(), connections.end(),
                  [](const auto* a, const auto* b) { return a->device->Id < b->device->Id; });
        const std::string prefix = "d" + std::to_string(stream.serial) + ":";
        int last = -1;
        std::size_t queuedAt = 0;
        for (const auto* log : connections) {
            for (const auto& event : log->events) {
                std::string_view text = event.text;
                if (event.kind != ModelEvent::Line) continue;
                if (!text.empty() && text.front() == '\n') text.remove_prefix(1);  // LF of a CR LF cut apart
                if (text.substr(0, prefix.size()) != prefix) continue;             // a line cut apart
                int sequence = -1;
                text.remove_prefix(prefix.size());
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sequence);
                if (error != std::errc() || end != text.data() + text.size()) continue;
                EXPECT_GT(sequence, last) << stream.device->Path() << " line " << event.text;
                last = sequence;
            }
            // What it read came from its device, in the order queued.
            for (const auto& chunk : log->raw) {
                while (queuedAt < stream.queued.size() && stream.queued[queuedAt] != chunk) ++queuedAt;
                ASSERT_LT(queuedAt, stream.queued.size()) << "a chunk that was never queued: " << chunk;
                ++queuedAt;
            }
        }
    }

    mutable std::mutex mutex_;  // guards what the handlers and host threads record, below
    std::condition_variable changed_;
    std::map<const OrvoUsbDevice*, ConnectionLog> logs_;
    std::map<std::thread::id, std::vector<int>> announcedIds_;
    std::atomic<int> hotPlugPasses_{0};
    std::set<std::string> sent_;

    mutable std::mutex streamsMutex_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

TEST_F(ChurnTest, NothingLostNothingDoubledNothingLeaked) {
    const auto duration = std::chrono::seconds(EnvironmentNumber("ORVO_CHURN_SECONDS", 3));
    const int maxRounds = EnvironmentNumber("ORVO_CHURN_ROUNDS", 400 * static_cast<int>(duration.count()));
    Watchdog watchdog(std::chrono::seconds(60));
    tTestThread = true;

    int rounds = 0;
    {
        OrvoUsb manager;
        Record(manager);
        for (int i = 0; i < 3; ++i) Plug();
        manager.Start();

        // Workers do one batch per round, the controller waits for all of them, so the
        // work is spread over the rounds and nothing spins.
        std::mutex roundMutex;
        std::condition_variable roundChanged;
        int round = 0, finished = 0;
        bool stop = false;
        constexpr int kStreamers = 2, kHosts = 2;

        auto worker = [&](unsigned seed, auto&& batch) {
            return std::thread([&, seed, batch] {
                tTestThread = true;
                std::mt19937 random(seed);
                int counter = 0;
                for (int seen = 0;;) {
                    {
                        std::unique_lock lock(roundMutex);
                        roundChanged.wait(lock, [&] { return stop || round > seen; });
                        if (stop) return;
                        seen = round;
                    }
                    batch(random, counter);
                    {
                        std::lock_guard lock(roundMutex);
                        ++finished;
                    }
                    roundChanged.notify_all();
                }
            });
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < kStreamers; ++i)
            workers.push_back(worker(100 + i, [&](std::mt19937& random, int&) {
                for (int n = 0; n < 2; ++n) {
                    auto plugged = Plugged();
                    if (!plugged.empty()) WriteLine(*plugged[random() % plugged.size()], random);
                }
            }));
        for (int i = 0; i < kHosts; ++i)
            workers.push_back(worker(200 + i, [&](std::mt19937& random, int& counter) {
                for (int n = 0; n < 3; ++n) HostAction(manager, random, counter);
            }));

        std::mt19937 random(1);
        const auto until = Clock::now() + duration;
        for (; rounds < maxRounds && Clock::now() < until; ++rounds) {
            {
                std::lock_guard lock(roundMutex);
                ++round;
                finished = 0;
            }
            roundChanged.notify_all();
            ControllerAction(manager, random);
            std::unique_lock lock(roundMutex);
            roundChanged.wait(lock, [&] { return finished == kStreamers + kHosts; });
            lock.unlock();
            Drain(manager);
            watchdog.Progress("rounds");
        }
        {
            std::lock_guard lock(roundMutex);
            stop = true;
        }
        roundChanged.notify_all();
        for (auto& t : workers) t.join();
        watchdog.Progress("unplugging");

        // Every device goes: each connection closes itself or was closed by a host. Once
        // disposed, the manager runs no further pass; what the last one connected is
        // still listed, announced or not.
        bus().Reset();
        manager.Dispose();
        {
            const auto listed = manager.GetConnectedDevices();
            std::unique_lock lock(mutex_);
            for (const auto& device : listed) Log(device);
            EXPECT_TRUE(changed_.wait_for(lock, kDeadline, [&] {
                return std::all_of(logs_.begin(), logs_.end(), [](const auto& entry) {
                    return entry.second.connected > 0 && entry.second.disconnected > 0;
                });
            })) << "a connection was never announced, or never reported its close";
        }
        EXPECT_TRUE(WaitUntil([&] { return manager.ConnectedDevicesCount() == 0; }));
        watchdog.Progress("checking");
    }

    std::vector<std::weak_ptr<OrvoUsbDevice>> released;
    {
        std::lock_guard lock(mutex_);
        EXPECT_GT(logs_.size(), 0u);
        // Ids 1, 2, 3, ... without gap or repeat, each announcing thread's in order.
        std::set<int> ids;
        std::size_t announcements = 0;
        for (const auto& [thread, list] : announcedIds_) {
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
            ids.insert(list.begin(), list.end());
            announcements += list.size();
        }
        EXPECT_EQ(ids.size(), announcements);
        EXPECT_EQ(ids.empty() ? 0 : *ids.rbegin(), static_cast<int>(ids.size()));
        std::size_t events = 0;
        for (const auto& [key, log] : logs_) {
            CheckConnection(log);
            events += log.events.size();
        }
        for (const auto& stream : streams_) {
            CheckSequences(*stream);
            EXPECT_EQ(stream->device->OpenHandleCount(), 0) << stream->device->Path();
            for (const auto& write : stream->device->Writes())
                EXPECT_EQ(sent_.count(write), 1u) << "a write nobody sent: " << write;
        }
        std::printf("churn: %d rounds, %zu devices, %zu connections, %d hot-plug passes, %zu lines and heartbeats\n",
                    rounds, streams_.size(), logs_.size(), hotPlugPasses_.load(), events);
        for (auto& [key, log] : logs_) {
            released.push_back(log.device);
            log.device.reset();
        }
    }
    // Released by everyone, every connection and its reading thread end.
    for (const auto& weak : released)
        EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "a connection outlived its holders";
}

}  // namespace
}  // namespace Zarel::Testing
