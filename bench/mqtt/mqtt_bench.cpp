// orvo bridge's road: a simulated device's chunk to an MQTT subscriber's callback
// through a local mosquitto, with 16 devices; beside it, in the same run, the same
// events printed as orvo monitor --json prints them (its printer, into a pipe read
// by a thread that takes the time).
//
//   orvo_mqtt_bench [--quick]

#include "latency.hpp"
#include "mosquitto_broker.hpp"

#include "bridge/bridge_devices.hpp"
#include "bridge/bridge_link.hpp"
#include "run/event_printer.hpp"

#include <zarel/simulated_bus.hpp>
#include <zarel/usb_backend.hpp>

#include <mosquitto.h>

#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace orvo_bench {
namespace {

using namespace std::chrono_literals;
using Devices = std::vector<std::shared_ptr<Zarel::Sim::VirtualDevice>>;

// The serials have two digits ("D00" to "D15") and DeviceIndex reads exactly two, so this scheme
// holds up to 100 devices.
constexpr int kDevices = 16;
constexpr auto kSpacing = 2ms;  // a line never meets its reader in the 1 ms pause
// The bridge's TopicScheme, the subscriber's filter and the cut that finds the serial in a topic
// all use this one prefix, so they have to change together.
const std::string kPrefix = "bench";

// Empties the bus, then plugs the devices in serial order. Device i gets serial "D" plus i, and
// slot i takes its lines, so the position in the vector, the serial and the slot index must stay
// equal.
Devices PlugDevices() {
    auto& bus = Zarel::Sim::SimulatedBus::Instance();
    bus.Reset();
    Devices devices;
    for (int i = 0; i < kDevices; ++i) {
        Zarel::Sim::VirtualDeviceOptions options;
        char serial[8];
        std::snprintf(serial, sizeof serial, "D%02d", i);
        options.SerialNumber = serial;
        devices.push_back(bus.Plug(options));
    }
    return devices;
}

void WaitForBlockedReads(const Devices& devices) {
    // Goes on to the next device only once this one has a read pending. The 20 ms bounds one wait,
    // not the whole loop, which repeats until the read is there.
    for (const auto& d : devices)
        while (d->BlockedReads() == 0) d->WaitForBlockedRead(20ms);
}

// "D07" -> 7
int DeviceIndex(std::string_view serial) {
    // "D15" gives 1 * 10 + 5 = 15. Any other length or first letter gives -1, which the
    // subscriber's range check drops.
    return serial.size() == 3 && serial[0] == 'D' ? (serial[1] - '0') * 10 + (serial[2] - '0') : -1;
}

// What a round measures, once the devices are connected.
struct Measure {
    int bursts = 0;       // latency: lines per device, kSpacing apart
    int bulkLines = 0;    // throughput: lines per device, queued at once
};
// latency comes from the paced phase of Run, eventsPerSecond from the bulk phase after it.
struct Result {
    RoundResult latency;
    double eventsPerSecond = 0;
};

// Both roads go through this function, so they get the same load. The caller must have wired its
// receiving end to the slots already; Run only feeds the devices and reads what the slots
// recorded.
Result Run(const Devices& devices, std::vector<Slot>& slots, const Measure& measure) {
    Result result;
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(measure.bursts));
    WaitForBlockedReads(devices);
    result.latency = Feed(SimulatedTargets(devices), slots, measure.bursts, kSpacing);

    // The second phase reuses the slots with a new expected count. The paced lines must not count
    // towards it, and the readers have to be blocked again before the clock starts.
    for (auto& s : slots) s.Reset(static_cast<std::size_t>(measure.bulkLines));
    WaitForBlockedReads(devices);
    const auto start = Clock::now();
    // Line i goes to all devices before line i + 1 goes to any, so the load stays even across
    // them. The readers already work while this loop queues, and the queueing time is part of the
    // measured span.
    for (int i = 0; i < measure.bulkLines; ++i)
        for (const auto& d : devices) d->QueueChunk(NumberedLine(i));
    // If lines are still missing when the wait ends, the rate is worked out from those that did
    // arrive.
    WaitForCounts(slots, static_cast<std::size_t>(measure.bulkLines), 60s);
    Clock::time_point last = start;
    std::size_t got = 0;
    for (auto& s : slots) {
        // The count is capped at the number of stored times, so received[n - 1] stays in range.
        // The acquire load keeps the read of that time from moving ahead of the read of the count.
        const auto n = std::min(s.count.load(std::memory_order_acquire), s.received.size());
        got += n;
        // The span ends at the latest arrival on any device. A slot without arrivals leaves it
        // unchanged.
        if (n > 0) last = std::max(last, s.received[n - 1]);
    }
    // With 16 devices and 1000 lines each, a span of 2 s gives 16000 / 2 = 8000 events a second,
    // summed over the devices.
    result.eventsPerSecond = static_cast<double>(got) / std::chrono::duration<double>(last - start).count();
    return result;
}

// A consumer on libmosquitto's own thread, recording each line's arrival.
class Subscriber {
public:
    // Sets the callbacks before the network thread starts, then blocks until the broker has
    // confirmed the subscription. A line published before that would not reach this client.
    Subscriber(std::uint16_t port, std::vector<Slot>& slots) : slots_(slots) {
        // With a null id libmosquitto makes one up, which it allows only for a clean session. The
        // last argument comes back as the void* of each callback.
        mosq_ = mosquitto_new(nullptr, true, this);
        // Keeps Nagle's algorithm from holding back this client's own small packets, such as its
        // QoS 1 acknowledgements.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        // The connection is asynchronous, so the subscription can only be sent from here. It is
        // also sent again after a reconnect, where a clean session has lost it. The "+" stands for
        // the one topic level that carries the serial.
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int) {
            mosquitto_subscribe(m, nullptr, (kPrefix + "/+/LineReceived").c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* me = static_cast<Subscriber*>(self);
            const std::lock_guard lock(me->mutex_);
            me->subscribed_ = true;
            me->changed_.notify_all();
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
            // Taken before the topic is parsed, so that the parsing and the slot lookup add
            // nothing to the latency.
            const auto now = Clock::now();
            const std::string_view topic = message->topic;
            // In "bench/D07/LineReceived" the serial starts at 5 + 1 = 6, so the three characters
            // are "D07" and the index is 7.
            const int index = DeviceIndex(topic.substr(kPrefix.size() + 1, 3));
            auto& slots = static_cast<Subscriber*>(self)->slots_;
            if (index >= 0 && index < static_cast<int>(slots.size())) slots[static_cast<std::size_t>(index)].Record(now);
        });
        // Returns before the connection stands; the thread started on the next line completes it.
        // 30 is the keepalive in seconds.
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        std::unique_lock lock(mutex_);
        // The predicate also covers a confirmation that came before this wait began.
        changed_.wait_for(lock, 30s, [this] { return subscribed_; });
    }
    ~Subscriber() {
        // The disconnect has to come first: loop_stop without force waits for the network thread
        // to end, and that thread ends once the client has disconnected. Only then may the handle
        // be destroyed, since the callbacks use it.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

private:
    // Borrowed and written from the network thread, so the slots must outlive this object.
    // BridgeRound declares them first for that.
    std::vector<Slot>& slots_;
    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_: the network thread sets it and the constructor waits for it.
    bool subscribed_ = false;
};

// Builds the road from its far end: subscriber, link to the broker, then the USB manager, so that
// no line is published before someone listens. The locals are destroyed in reverse, which stops
// the manager before the objects its handler uses.
Result BridgeRound(const Devices& devices, std::uint16_t port, const Measure& measure) {
    std::vector<Slot> slots(devices.size());
    Subscriber subscriber(port, slots);

    // These three are captured by reference in the link's callback, so they must be declared
    // before the link.
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    orvo::MqttClientOptions client;
    client.host = "127.0.0.1";
    client.port = port;
    client.clientId = "bench-bridge";
    client.cleanSession = true;
    const orvo::TopicScheme topics(kPrefix);
    orvo::BridgeLink link(client, topics, 100'000,
                          [&](const std::string& line) {
                              // The connection is recognised by the text of a log line. If that
                              // wording changes, the wait below runs its full 30 s.
                              if (line.find("connected to") == std::string::npos) return;
                              const std::lock_guard lock(mutex);
                              connected = true;
                              changed.notify_all();
                          },
                          {});
    orvo::BridgeDevices bridged(topics, 1, link.Publisher());
    link.Client().Start();
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return connected; });
    }

    Zarel::OrvoUsb manager;
    manager.LineReceived.Add([&bridged](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
        bridged.Publish(orvo::EventKind::LineReceived, e.Device, e.Data);
    });
    manager.Start();
    const Result result = Run(devices, slots, measure);
    // The same virtual devices serve each round, and a device that is still configured cannot be
    // connected by the next round's manager.
    for (const auto& device : manager.GetConnectedDevices()) device->Close();
    return result;
}

// orvo monitor --json's printer writes to standard output, pointed at a pipe for the round.
Result JsonRound(const Devices& devices, const Measure& measure) {
    std::vector<Slot> slots(devices.size());
    // The printed lines carry the library's device id, not the serial, and the ids are known only
    // after the manager has started. idsLock guards the map between the reader thread and this
    // one.
    std::map<int, std::size_t> slotOfId;
    std::mutex idsLock;

    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Text still buffered from earlier output would otherwise be written into the pipe.
    std::cout.flush();
    std::fflush(stdout);
    // Keeps the real standard output for later. Closing fds[1] after the dup2 leaves STDOUT_FILENO
    // as the only write end, on which the reader's end of file depends.
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    std::thread reader([&, fd = fds[0]] {
        std::string pending;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            // One time for the whole read: lines that arrive in the same chunk share it.
            const auto now = Clock::now();
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t start = 0;
            // Handles the complete lines only. The erase after the loop keeps an unfinished tail,
            // which the next read completes.
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const auto at = pending.find("\"id\":", start);
                // A match beyond the newline belongs to a later line, so this line has no id and
                // is skipped.
                if (at == std::string::npos || at > end) continue;
                // The key is 5 characters long, so for "id":12, the number starts at at + 5, and
                // atoi stops at the comma.
                const int id = std::atoi(pending.c_str() + at + 5);
                const std::lock_guard lock(idsLock);
                // An id that is not in the map, such as one seen before the map is filled, is left
                // out.
                if (const auto slot = slotOfId.find(id); slot != slotOfId.end()) slots[slot->second].Record(now);
            }
            pending.erase(0, start);
        }
        ::close(fd);
    });

    Result result;
    {
        // The inner block ends the manager, then the printer, then the output while standard
        // output is still the pipe. The manager comes last because its handler refers to the
        // printer.
        orvo::EventOutput output;
        orvo::EventPrinter printer(output, {true, std::nullopt}, {});
        Zarel::OrvoUsb manager;
        manager.LineReceived.Add([&printer](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) {
            orvo::EventRecord record;
            record.kind = orvo::EventKind::LineReceived;
            record.id = e.Device->Id;
            record.text = e.Data;
            printer.Print(std::move(record));
        });
        manager.Start();
        {
            // Filled after Start has connected the devices and before Run feeds the first line, so
            // each fed line finds its slot.
            const std::lock_guard lock(idsLock);
            for (const auto& device : manager.GetConnectedDevices())
                slotOfId[device->Id] = static_cast<std::size_t>(DeviceIndex(device->Info().SerialNumber));
        }
        result = Run(devices, slots, measure);
        for (const auto& device : manager.GetConnectedDevices()) device->Close();
    }
    ::dup2(savedStdout, STDOUT_FILENO);  // the pipe's last writer goes: the reader ends
    ::close(savedStdout);
    // Must follow the dup2 above, or the reader would wait for input forever. It must also come
    // before the return, because the thread uses this function's locals.
    reader.join();
    return result;
}

// Gathers one road over the rounds: one p50, p99 and rate per round for the medians, and all
// single latencies for the overall maximum.
struct Collected {
    std::vector<double> p50s, p99s, all, rates;
    std::size_t lost = 0;
    void Add(const Result& r) {
        const auto s = Summarize(r.latency.latencies);
        p50s.push_back(s.p50);
        p99s.push_back(s.p99);
        all.insert(all.end(), r.latency.latencies.begin(), r.latency.latencies.end());
        rates.push_back(r.eventsPerSecond);
        // Counts the paced phase only; lines missing from the bulk phase show up in the rate
        // instead.
        lost += r.latency.lost;
    }
};

}  // namespace
}  // namespace orvo_bench

int main(int argc, char** argv) {
    using namespace orvo_bench;
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
    orvo::test::MosquittoBroker broker;  // as installed: Nagle's algorithm on towards subscribers
    broker.Start();
    const auto devices = PlugDevices();

    const int rounds = quick ? 1 : 5;
    // A full run gives each road 5 * 200 * 16 = 16000 latency samples and 1000 * 16 = 16000 bulk
    // lines a round. A quick run gives 960 and 3200.
    const Measure measure{quick ? 60 : 200, quick ? 200 : 1000};
    Collected bridge, json;
    for (int round = 0; round < rounds; ++round) {
        // The order alternates, so that neither always runs first.
        if (round % 2 == 0) {
            json.Add(JsonRound(devices, measure));
            bridge.Add(BridgeRound(devices, broker.Port(), measure));
        } else {
            bridge.Add(BridgeRound(devices, broker.Port(), measure));
            json.Add(JsonRound(devices, measure));
        }
    }
    broker.Stop();
    Zarel::Sim::SimulatedBus::Instance().Reset();

    Table table("Figure 8: orvo bridge, a device's chunk to an MQTT subscriber's callback (16 devices, QoS 1, local "
                "mosquitto, µs)",
                {"Road", "Lines", "p50", "p99", "max", "p50 ratio", "p99 ratio", "events/s, lines queued at once",
                 "worst round events/s", "Goal (worst round >= 0.9x the printer's events/s)"});
    const double jsonP50 = Median(json.p50s), jsonP99 = Median(json.p99s);
    // Needs at least one value, which holds because there is at least one round.
    const auto worst = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    table.Row({"orvo monitor --json (its printer, into a pipe)", std::to_string(json.all.size()), Fixed(jsonP50),
               Fixed(jsonP99), Fixed(Max(json.all)), "1.00x", "1.00x", Fixed(Median(json.rates), 0),
               Fixed(worst(json.rates), 0), "-"});
    const double p50 = Median(bridge.p50s), p99 = Median(bridge.p99s);
    table.Row({"orvo bridge -> mosquitto -> subscriber", std::to_string(bridge.all.size()), Fixed(p50), Fixed(p99),
               Fixed(Max(bridge.all)), Ratio(p50, jsonP50), Ratio(p99, jsonP99), Fixed(Median(bridge.rates), 0),
               Fixed(worst(bridge.rates), 0), Goal::Above(0.9).Verdict(worst(bridge.rates) / worst(json.rates))});
    // Divides each road's own slowest round, which need not be the same round: 9000 against 9500
    // events/s gives 0.95 and meets the 0.9 goal.
    const double keepsUp = worst(bridge.rates) / worst(json.rates);
    Record("orvo bridge, 16 devices: worst round's events/s against the printer's", keepsUp, "x", Goal::Above(0.9));
    // The latencies are in µs, so 850 is recorded as 0.85 ms.
    Record("orvo bridge, 16 devices: chunk to subscriber p50", p50 / 1e3, "ms", Goal::Report());
    Record("orvo bridge, 16 devices: chunk to subscriber p99", p99 / 1e3, "ms", Goal::Report());
    table.Note("Latency: one 15-byte line per device every " + std::to_string(kSpacing.count()) +
               " ms, 16 devices back to back per burst, " + std::to_string(measure.bursts) +
               " bursts a round; p50 and p99 are medians over " + std::to_string(rounds) +
               " interleaved rounds, max over all. Throughput: " + std::to_string(measure.bulkLines) +
               " lines queued at once on each device, from the first queued to the last received; the reading "
               "thread's 1 ms pause after every read bounds both roads to about 940 lines a second per device.");
    table.Note("The bridge's road: the reading thread's handler numbers the event and queues it, the bridge's "
               "publisher thread hands it to libmosquitto, the broker acknowledges (QoS 1) and forwards it, and "
               "the subscriber's network thread parses the topic and takes the time. Lines lost: " +
               std::to_string(bridge.lost + json.lost) + ".");
    table.Print();
    // The exit code does not depend on the goal; the verdict is only in the table and the record.
    return 0;
}
