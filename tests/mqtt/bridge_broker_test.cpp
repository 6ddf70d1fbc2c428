// orvo bridge run as a process against a real mosquitto started by each test.

#include "support/child_process.hpp"
#include "mosquitto_broker.hpp"
#include "test_client.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace orvo::test {
namespace {

using Json = nlohmann::json;

// Cuts a topic into its levels and keeps empty ones: "a//b" gives "a", "" and "b". The result has
// at least one level, even for an empty topic.
std::vector<std::string> Split(const std::string& topic) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    for (std::size_t slash; (slash = topic.find('/', start)) != std::string::npos; start = slash + 1)
        levels.push_back(topic.substr(start, slash - start));
    levels.push_back(topic.substr(start));
    return levels;
}

// One event as a subscriber got it: prefix "p" means topics p/<device>/<event>.
struct DeviceEvent {
    // The middle level of the topic, such as SIM1 or REPLAY.
    std::string device;
    Json json;
};

// Picks the device events out of everything a subscriber got. It wants exactly three levels, so it
// works for prefixes of a single level; with "orvo/start" as prefix nothing would match.
std::vector<DeviceEvent> Events(const TestClient::Messages& messages, const std::string& prefix) {
    std::vector<DeviceEvent> events;
    for (const auto& m : messages) {
        const auto levels = Split(m.topic);
        if (levels.size() != 3 || levels[0] != prefix) continue;
        // These share the three-level shape but are no events. States and commands are plain text
        // on which the JSON parser would throw, and a diagnostic's "event" differs from its topic
        // level, which the check below would report.
        if (levels[2] == "state" || levels[2] == "diagnostic" || levels[2] == "send") continue;
        Json json = Json::parse(m.payload);
        EXPECT_EQ(json.at("event"), levels[2]) << m.topic;
        events.push_back({levels[1], std::move(json)});
    }
    return events;
}

// An empty `data` means any data, so events whose data is empty cannot be counted on their own.
// Events that have no "data" field count as having an empty one.
std::size_t CountEvents(const TestClient::Messages& messages, const std::string& prefix, const std::string& device,
                        const std::string& event, const std::string& data = {}) {
    std::size_t count = 0;
    for (const auto& e : Events(messages, prefix))
        if (e.device == device && e.json.at("event") == event && (data.empty() || e.json.value("data", "") == data))
            ++count;
    return count;
}

// True if the payload was seen at any time, even when a later message on the topic replaced it.
// Use Last() where the current value matters.
bool Has(const TestClient::Messages& messages, const std::string& topic, const std::string& payload) {
    for (const auto& m : messages)
        if (m.topic == topic && m.payload == payload) return true;
    return false;
}

// The last payload seen on `topic`.
std::string Last(const TestClient::Messages& messages, const std::string& topic) {
    // Stays empty when nothing came on the topic, which callers also use to wait for a first
    // message.
    std::string last;
    for (const auto& m : messages)
        if (m.topic == topic) last = m.payload;
    return last;
}

// A replay script of `lines` lines "L0001".."Lnnnn", `pauseMs` apart.
std::string WriteLines(const std::string& folder, int lines, int pauseMs) {
    // The file name is fixed, so a second call with the same folder overwrites the first script.
    const std::string path = folder + "/lines.orvo";
    std::ofstream out(path);
    for (int i = 1; i <= lines; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "L%04d", i);
        // Writes a backslash and an r as two characters and then ends the script line. The replay
        // reads the pair as a carriage return, the end of a device's line.
        out << line << "\\r\n";
        // The pause follows the last line as well. 400 lines at 10 ms thus take about four
        // seconds.
        if (pauseMs > 0) out << "@sleep " << pauseMs << "\n";
    }
    return path;
}

std::vector<std::string> BridgeArgs(const std::string& url, const std::string& prefix,
                                    const std::vector<std::string>& more) {
    // The client id is derived from the prefix because an MQTT broker drops a client when another
    // connects with the same id; two bridges on one broker need different ones.
    std::vector<std::string> args{kTool, "bridge", "--broker", url, "--prefix", prefix, "--client-id", prefix + "-bridge"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool WaitForStderr(ChildProcess& child, const std::string& needle) {
    // The predicate is handed standard output and ignores it, looking through the standard error
    // collected so far instead. Text that was printed before the call therefore counts too.
    return child.WaitForOutput([&](const std::string&) { return child.Stderr().find(needle) != std::string::npos; },
                               kProcessDeadline);
}

// Every device's seqs in arrival order.
std::map<std::string, std::vector<std::uint64_t>> SeqsByDevice(const TestClient::Messages& messages,
                                                               const std::string& prefix) {
    // Repeats are kept. A device without events has no entry, and at() would throw for it, so
    // tests that are not sure of a device check count() first.
    std::map<std::string, std::vector<std::uint64_t>> seqs;
    for (const auto& e : Events(messages, prefix)) seqs[e.device].push_back(e.json.at("seq").get<std::uint64_t>());
    return seqs;
}

// 1..max, each at least once.
void ExpectNoGap(const std::vector<std::uint64_t>& seqs, const std::string& device) {
    // Repeats are allowed because delivery at QoS 1 may bring a message twice. Starting at 1, the
    // distinct numbers are complete when there are as many as the highest: 1, 2, 2, 3 gives 3 and
    // 3, but 1, 2, 4 gives 3 and 4. Events missing at the very end go unnoticed here.
    const std::set<std::uint64_t> distinct(seqs.begin(), seqs.end());
    ASSERT_FALSE(distinct.empty()) << device;
    EXPECT_EQ(*distinct.begin(), 1u) << device;
    EXPECT_EQ(distinct.size(), *distinct.rbegin()) << device << ": a seq is missing";
}

TEST(BridgeBroker, EventsOfTwoDevicesArriveInOrderWithConsecutiveSeqs) {
    MosquittoBroker broker;
    broker.Start();
    // Subscribed before the bridge starts; events are not retained, so a later subscriber would
    // miss the first ones.
    TestClient subscriber(broker.Port(), "order/#");
    const int lines = 200;
    ChildProcess bridge(BridgeArgs(broker.Url(), "order",
                                   {"--simulate", "1", "--replay", WriteLines(broker.Folder(), lines, 0)}));

    // The replay's disconnection is the last thing its script brings, so all its lines are in by
    // then. The two heartbeats show the simulated device running alongside.
    ASSERT_TRUE(subscriber.WaitFor([](const auto& m) {
        return CountEvents(m, "order", "REPLAY", "DeviceDisconnected") == 1 &&
               CountEvents(m, "order", "SIM1", "HeartbeatReceived") >= 2;
    })) << bridge.Stderr();
    const auto messages = subscriber.Received();

    for (const auto& [device, seqs] : SeqsByDevice(messages, "order")) {
        SCOPED_TRACE(device);
        // Stricter than ExpectNoGap: no repeat is accepted, since the connection was never
        // interrupted. Each device counts from 1 by itself.
        for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
    }
    std::vector<std::string> replayed;
    for (const auto& e : Events(messages, "order"))
        if (e.device == "REPLAY" && e.json.at("event") == "LineReceived") replayed.push_back(e.json.at("data"));
    // Must hold before the loop, which indexes by the expected number of lines.
    ASSERT_EQ(replayed.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "L%04d", i + 1);
        ASSERT_EQ(replayed[static_cast<std::size_t>(i)], line);
    }
    EXPECT_EQ(Last(messages, "order/status"), "online");
    // The simulated device is still running, while the replay has come to its end.
    EXPECT_EQ(Last(messages, "order/SIM1/state"), "connected");
    EXPECT_EQ(Last(messages, "order/REPLAY/state"), "disconnected");
}

TEST(BridgeBroker, RetainedStateAndTheLastWillWhenTheBridgeIsKilled) {
    MosquittoBroker broker;
    broker.Start();
    TestClient watcher(broker.Port(), "will/#");
    ChildProcess bridge(BridgeArgs(broker.Url(), "will", {"--simulate", "1"}));
    ASSERT_TRUE(watcher.WaitFor([](const auto& m) {
        return Has(m, "will/status", "online") && Has(m, "will/SIM1/state", "connected");
    })) << bridge.Stderr();

    // SIGKILL cannot be caught, so the bridge has no chance to say goodbye and "offline" can come
    // only from the will it left with the broker.
    bridge.Signal(SIGKILL);
    // A death by signal is reported the way a shell does it, as 128 plus the signal's number: 137
    // here.
    ASSERT_EQ(bridge.WaitForExit(kProcessDeadline), 128 + SIGKILL);
    // Asks for the newest status, since "online" stays among the messages received.
    ASSERT_TRUE(watcher.WaitFor([](const auto& m) { return Last(m, "will/status") == "offline"; }));

    // A consumer that comes later is told both at once.
    TestClient later(broker.Port(), "will/#");
    ASSERT_TRUE(later.WaitFor([](const auto& m) {
        // The state still says connected: the will covers the status topic, and nobody was left to
        // update the device's own. A consumer has to read the two together.
        return Has(m, "will/status", "offline") && Has(m, "will/SIM1/state", "connected");
    }));
    // The broker sets the flag on what it had stored when the client subscribed, and not on
    // messages passed on live.
    for (const auto& m : later.Received()) EXPECT_TRUE(m.retained) << m.topic;
}

TEST(BridgeBroker, CtrlCDeliversEverythingAndSaysOffline) {
    MosquittoBroker broker;
    broker.Start();
    ChildProcess bridge(BridgeArgs(broker.Url(), "quit", {"--simulate", "2"}));
    ASSERT_TRUE(WaitForStderr(bridge, "connected to the broker"));
    bridge.Signal(SIGINT);
    ASSERT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();

    // Subscribing after the exit sees stored messages alone, so this proves that the farewell was
    // delivered before the process ended.
    TestClient later(broker.Port(), "quit/#");
    ASSERT_TRUE(later.WaitFor([](const auto& m) {
        return Has(m, "quit/status", "offline") && Has(m, "quit/SIM1/state", "disconnected") &&
               Has(m, "quit/SIM2/state", "disconnected");
    }));
}

TEST(BridgeBroker, CommandsOnEachSendTopicReachTheDevicesAndTheRepliesComeBack) {
    MosquittoBroker broker;
    broker.Start();
    // This client also receives the commands it publishes. They do not disturb the counts, because
    // Events() skips the send topics.
    TestClient client(broker.Port(), "cmd/#");
    ChildProcess bridge(BridgeArgs(broker.Url(), "cmd", {"--simulate", "2"}));
    // "online" goes out after the bridge has subscribed to its send topics.
    ASSERT_TRUE(client.WaitFor([](const auto& m) {
        return Has(m, "cmd/status", "online") && CountEvents(m, "cmd", "SIM1", "DeviceConnected") == 1 &&
               CountEvents(m, "cmd", "SIM2", "DeviceConnected") == 1;
    })) << bridge.Stderr();
    // A consumer learns which physical device each topic level is.
    for (const auto& e : Events(client.Received(), "cmd"))
        if (e.json.at("event") == "DeviceConnected") {
            EXPECT_EQ(e.json.at("vendor"), "16d0");
            EXPECT_EQ(e.json.at("product"), "0f1e");
            // The topic level is the device's serial number, so a consumer can tell devices apart
            // by topic alone.
            EXPECT_EQ(e.json.at("serial"), e.device);
            EXPECT_TRUE(e.json.at("path").get<std::string>().starts_with("\\\\?\\SIM#")) << e.json;
        }

    // A simulated device answers a command with the line "O", which is what the test counts.
    client.Publish("cmd/SIM1/send", "STATUS");
    ASSERT_TRUE(client.WaitFor([](const auto& m) { return CountEvents(m, "cmd", "SIM1", "LineReceived", "O") == 1; }))
        << bridge.Stderr();
    client.Publish("cmd/send", "PING");
    // SIM1 now has two answers, one from the command meant for it and one from this command for
    // all; SIM2 has its first.
    ASSERT_TRUE(client.WaitFor([](const auto& m) {
        return CountEvents(m, "cmd", "SIM1", "LineReceived", "O") == 2 &&
               CountEvents(m, "cmd", "SIM2", "LineReceived", "O") == 1;
    })) << bridge.Stderr();

    // No such device exists. The answer appears below the name that was used, so the sender can
    // find it.
    client.Publish("cmd/NOPE/send", "STATUS");
    ASSERT_TRUE(client.WaitFor([](const auto& m) {
        for (const auto& message : m)
            if (message.topic == "cmd/NOPE/diagnostic" && Json::parse(message.payload).at("event") == "CommandFailed")
                return true;
        return false;
    })) << bridge.Stderr();
    // The command for SIM1 alone did not reach SIM2.
    EXPECT_EQ(CountEvents(client.Received(), "cmd", "SIM2", "LineReceived", "O"), 1u);
}

TEST(BridgeBroker, ClockAddsEachDevicesClockAsMonitorClockDoes) {
    MosquittoBroker broker;
    broker.Start();
    TestClient client(broker.Port(), "clock/#");
    ChildProcess bridge(BridgeArgs(broker.Url(), "clock", {"--simulate", "1", "--clock"}));
    // Counts heartbeats that carry an actual offset; the field is null at first, while the
    // estimate has nothing to go on.
    const auto estimated = [](const TestClient::Messages& m) {
        std::size_t count = 0;
        for (const auto& e : Events(m, "clock"))
            if (e.json.at("event") == "HeartbeatReceived" && e.json.contains("offset_ms") &&
                e.json.at("offset_ms").is_number())
                ++count;
        return count;
    };
    ASSERT_TRUE(client.WaitFor([&](const auto& m) { return estimated(m) >= 2; })) << bridge.Stderr();
    for (const auto& e : Events(client.Received(), "clock")) {
        if (e.json.at("event") != "HeartbeatReceived") continue;
        SCOPED_TRACE(e.json.dump());
        // Every heartbeat has the three figures, null only before the estimate has any.
        for (const char* key : {"offset_ms", "drift_ppm", "uncertainty_ms"}) EXPECT_TRUE(e.json.contains(key));
        if (e.json.at("offset_ms").is_number()) {
            // The simulated clock follows the host's own, so an offset of a second or more would
            // point to a mistake in the estimate.
            EXPECT_LT(std::abs(e.json.at("offset_ms").get<double>()), 1000.0);
        }
    }
    // Simulated devices send lines in answer to commands, and the check of "device_time" below
    // needs one.
    client.Publish("clock/SIM1/send", "STATUS");
    ASSERT_TRUE(client.WaitFor([](const auto& m) { return CountEvents(m, "clock", "SIM1", "LineReceived", "O") == 1; }));
    for (const auto& e : Events(client.Received(), "clock")) {
        if (e.json.at("event") == "LineReceived") {
            EXPECT_TRUE(e.json.at("device_time").is_number()) << e.json;
        }
    }
}

TEST(BridgeBroker, BrokerRestartWhileDevicesStreamLosesNothing) {
    MosquittoBroker broker;
    broker.Start();
    // QoS 1 and a client id of its own give the consumer a session that outlasts the connection,
    // so that events published while it is away are kept for it.
    auto subscriber = std::make_unique<TestClient>(broker.Port(), "restart/#", 1, "restart-consumer");
    ChildProcess bridge(BridgeArgs(broker.Url(), "restart",
                                   {"--simulate", "1", "--replay", WriteLines(broker.Folder(), 400, 10)}));
    // Twenty of 400 lines take about a fifth of a second, which leaves most of the script to run
    // while the broker is down.
    ASSERT_TRUE(subscriber->WaitFor([](const auto& m) {
        return CountEvents(m, "restart", "REPLAY", "LineReceived") >= 20;
    })) << bridge.Stderr();

    broker.Stop();
    // Restarting earlier could pass unnoticed by the bridge, and the outage would not be tested.
    ASSERT_TRUE(WaitForStderr(bridge, "unreachable")) << bridge.Stderr();
    broker.Start();

    ASSERT_TRUE(subscriber->WaitFor([](const auto& m) {
        // At least one instead of exactly one, since an event whose acknowledgement was lost may
        // be sent again.
        return CountEvents(m, "restart", "REPLAY", "DeviceDisconnected") >= 1;
    })) << bridge.Stderr() << broker.Log();
    const auto messages = subscriber->Received();
    const auto seqs = SeqsByDevice(messages, "restart");
    ASSERT_EQ(seqs.count("REPLAY"), 1u);
    ASSERT_EQ(seqs.count("SIM1"), 1u);
    // Checks for gaps but allows repeats. It cannot tell whether the end is missing, which is why
    // the highest number is compared as well.
    ExpectNoGap(seqs.at("REPLAY"), "REPLAY");
    ExpectNoGap(seqs.at("SIM1"), "SIM1");
    // DeviceConnected, 400 lines, DeviceDisconnected.
    EXPECT_EQ(*std::max_element(seqs.at("REPLAY").begin(), seqs.at("REPLAY").end()), 402u);
}

// A consumer's persistent session exists, then the broker goes away.
std::unique_ptr<TestClient> ConsumerOfStoppedBroker(MosquittoBroker& broker, const std::string& prefix) {
    // The broker has to run once for the session to be created; the bridge's events then wait in
    // it. Without it, whatever the bridge published before the consumer came back would be lost.
    // Callers start the same broker object again, at the same URL.
    broker.Start();
    auto consumer = std::make_unique<TestClient>(broker.Port(), prefix + "/#", 1, prefix + "-consumer");
    broker.Stop();
    return consumer;
}

TEST(BridgeBroker, BrokerUnreachableAtStartIsWaitedFor) {
    MosquittoBroker broker;
    auto consumer = ConsumerOfStoppedBroker(broker, "late");
    ChildProcess bridge(BridgeArgs(broker.Url(), "late", {"--simulate", "2"}));
    // Makes sure that the bridge has tried and failed before the broker appears.
    ASSERT_TRUE(WaitForStderr(bridge, "unreachable")) << bridge.Stderr();
    broker.Start();

    ASSERT_TRUE(consumer->WaitFor([](const auto& m) {
        return Has(m, "late/status", "online") && CountEvents(m, "late", "SIM1", "HeartbeatReceived") >= 2 &&
               CountEvents(m, "late", "SIM2", "HeartbeatReceived") >= 2;
    })) << bridge.Stderr();
    const auto seqs = SeqsByDevice(consumer->Received(), "late");
    // The numbers start at 1, so the events raised before there was a broker were queued and not
    // thrown away.
    ExpectNoGap(seqs.at("SIM1"), "SIM1");
    ExpectNoGap(seqs.at("SIM2"), "SIM2");
    // Connecting late must not announce a device again.
    EXPECT_EQ(CountEvents(consumer->Received(), "late", "SIM1", "DeviceConnected"), 1u);
}

TEST(BridgeBroker, AFullQueueDropsTheOldestAndSaysHowMany) {
    MosquittoBroker broker;
    auto consumer = ConsumerOfStoppedBroker(broker, "full");
    // At once: two DeviceConnected, two states and two heartbeats, for room for 4.
    ChildProcess bridge(BridgeArgs(broker.Url(), "full", {"--simulate", "2", "--queue", "4"}));
    ASSERT_TRUE(WaitForStderr(bridge, "unreachable")) << bridge.Stderr();
    broker.Start();

    // Two heartbeats of each device after the start show that the queue flows again once there is
    // a broker.
    ASSERT_TRUE(consumer->WaitFor([](const auto& m) {
        return CountEvents(m, "full", "SIM1", "HeartbeatReceived") >= 2 &&
               CountEvents(m, "full", "SIM2", "HeartbeatReceived") >= 2;
    })) << bridge.Stderr();
    const auto messages = consumer->Received();
    // The losses may be spread over several diagnostics, so their counts are added up.
    std::uint64_t dropped = 0;
    for (const auto& m : messages)
        if (m.topic == "full/diagnostic") dropped += Json::parse(m.payload).at("count").get<std::uint64_t>();
    // Six messages for four places leave at least two to drop; heartbeats that come before the
    // broker is up add to that.
    EXPECT_GE(dropped, 2u) << bridge.Stderr();
    EXPECT_TRUE(WaitForStderr(bridge, "were dropped")) << bridge.Stderr();
    // What is left of each device runs on without a gap.
    for (const auto& [device, seqs] : SeqsByDevice(messages, "full"))
        for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << device;
    // Events were lost: the run is no success, though it ended as asked.
    bridge.Signal(SIGINT);
    // Exit code 1 tells a run that lost events from one that delivered everything, which ends with
    // 0.
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 1) << bridge.Stderr();
}

// A command for every device while none is connected is answered with a diagnostic.
TEST(BridgeBroker, ACommandForAllWithNoDeviceConnectedIsADiagnostic) {
    MosquittoBroker broker;
    broker.Start();
    TestClient client(broker.Port(), "none/#");
    const std::string script = broker.Folder() + "/gone.orvo";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the bridge opens it.
    std::ofstream(script) << "@unplug\n";
    ChildProcess bridge(BridgeArgs(broker.Url(), "none", {"--replay", script}));
    // The command may be sent only after the replay's device is gone and the bridge listens;
    // earlier it could still find a device.
    ASSERT_TRUE(client.WaitFor([](const auto& m) {
        return Has(m, "none/status", "online") && Has(m, "none/REPLAY/state", "disconnected");
    })) << bridge.Stderr();
    client.Publish("none/send", "STATUS");
    // The diagnostic is on the prefix's own topic, without a device level, because the command
    // named no device.
    ASSERT_TRUE(client.WaitFor([](const auto& m) { return !Last(m, "none/diagnostic").empty(); })) << bridge.Stderr();
    const Json diagnostic = Json::parse(Last(client.Received(), "none/diagnostic"));
    EXPECT_EQ(diagnostic.at("event"), "CommandFailed");
    EXPECT_EQ(diagnostic.at("reason"), "no timing device connected");
    EXPECT_EQ(diagnostic.at("command"), "STATUS");
    bridge.Signal(SIGINT);
    // A command that could not be carried out does not count as a lost event, so the run is still
    // a success.
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();
}

// The ACL the tool's README shows, for the prefix "acl": the bridge publishes below it
// and reads its send topics, the controller may do anything there, the reader only reads.
const char* const CommandAcl =
    "user bridge\n"
    "topic write acl/#\n"
    "topic read acl/send\n"
    "topic read acl/+/send\n"
    "\n"
    "user control\n"
    "topic readwrite acl/#\n"
    "\n"
    "user reader\n"
    "topic read acl/#\n";

// Under that ACL, the commands of a client without the right reach no device; the
// controller's get through.
TEST(BridgeBroker, UnderTheAclOnlyNamedClientsCommandTheDevices) {
    BrokerOptions options;
    options.users = {{"bridge", "bridge horse"}, {"control", "control horse"}, {"reader", "reader horse"}};
    options.acl = CommandAcl;
    MosquittoBroker broker(options);
    broker.Start();
    const std::string password = broker.Folder() + "/bridge-password";
    // The line break is not part of the password; the bridge takes the file's first line.
    std::ofstream(password) << "bridge horse\n";
    TestClient reader(broker.Port(), "acl/#", 1, {}, {"reader", "reader horse"});
    // This client is here to publish, so it subscribes to the status alone.
    TestClient control(broker.Port(), "acl/status", 1, {}, {"control", "control horse"});
    ChildProcess bridge(BridgeArgs(broker.Url(), "acl",
                                   {"--simulate", "2", "--username", "bridge",
                                    "--password-file", password}));
    // The reader may read: it sees the bridge online and the devices' events.
    ASSERT_TRUE(reader.WaitFor([](const auto& m) {
        return Has(m, "acl/status", "online") && CountEvents(m, "acl", "SIM1", "DeviceConnected") == 1 &&
               CountEvents(m, "acl", "SIM2", "DeviceConnected") == 1;
    })) << bridge.Stderr() << broker.Log();

    // Taken by the broker (acknowledged) and passed on to nobody.
    ASSERT_TRUE(reader.PublishAcknowledged("acl/SIM1/send", "READER"));
    // Both ways are tried: the topic of one device and the one for all. The acknowledgement
    // matters because a broker that denies a publish this way does not tell the client so.
    ASSERT_TRUE(reader.PublishAcknowledged("acl/send", "READER"));
    // Sent after them: had they got through, the sender would have written them first.
    ASSERT_TRUE(control.PublishAcknowledged("acl/SIM2/send", "CONTROL"));
    // SIM2's answer proves that commands do get through, without which the absence of other
    // answers would mean nothing.
    ASSERT_TRUE(reader.WaitFor([](const auto& m) { return CountEvents(m, "acl", "SIM2", "LineReceived", "O") >= 1; }))
        << bridge.Stderr() << broker.Log();
    // A device's replies come before its later heartbeats: two more of each device's,
    // and any reply to the reader's commands would be in.
    const auto received = reader.Received();
    // Counted from this moment, since heartbeats received before the commands prove nothing about
    // them.
    const auto heartbeats1 = CountEvents(received, "acl", "SIM1", "HeartbeatReceived");
    const auto heartbeats2 = CountEvents(received, "acl", "SIM2", "HeartbeatReceived");
    ASSERT_TRUE(reader.WaitFor([&](const auto& m) {
        return CountEvents(m, "acl", "SIM1", "HeartbeatReceived") >= heartbeats1 + 2 &&
               CountEvents(m, "acl", "SIM2", "HeartbeatReceived") >= heartbeats2 + 2;
    })) << bridge.Stderr();

    // Taken anew: the earlier snapshot was made before the extra heartbeats.
    const auto messages = reader.Received();
    EXPECT_EQ(CountEvents(messages, "acl", "SIM1", "LineReceived", "O"), 0u);
    EXPECT_EQ(CountEvents(messages, "acl", "SIM2", "LineReceived", "O"), 1u);
    // The reader may read the whole tree, so it sees the controller's command pass. Its own two
    // are missing there, which shows that they stopped at the broker and not at the bridge.
    EXPECT_TRUE(Has(messages, "acl/SIM2/send", "CONTROL"));
    EXPECT_FALSE(Has(messages, "acl/SIM1/send", "READER"));
    EXPECT_FALSE(Has(messages, "acl/send", "READER"));
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();
}

// The resident and the peak resident memory of a running process, in KiB.
struct Memory {
    // Resident at the moment of reading.
    long residentKiB = 0;
    // The highest value over the whole life of the process, so a short rise between two readings
    // is not missed.
    long peakKiB = 0;
};

Memory MemoryOf(pid_t pid) {
    Memory memory;
    // The kernel writes lines such as "VmRSS:" followed by blanks, a number and "kB". Both labels
    // have six characters; stol skips the blanks and stops at the unit. If the process is gone the
    // file does not open and both figures stay 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) memory.residentKiB = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) memory.peakKiB = std::stol(line.substr(6));
    }
    return memory;
}

// Milliseconds since midnight of "hh:mm:ss.s...".
double TimeOfDayMs(const std::string& time) {
    // "07:01:42.537" gives 7 * 60 + 1 = 421 minutes, then 25260 + 42.537 seconds, then 25302537
    // ms. The positions are fixed, so hours and minutes need two digits each.
    return ((std::stoi(time.substr(0, 2)) * 60 + std::stoi(time.substr(3, 2))) * 60 + std::stod(time.substr(6))) * 1000;
}

// How long after it was sent a heartbeat was read: the simulated clocks keep the host's
// local time, and "ts" is the host's local time when it was read.
double HeartbeatLatenessMs(const Json& heartbeat) {
    // Position 11 is just after the "T", and twelve characters take the time with its milliseconds
    // and leave the zone out.
    const auto ts = heartbeat.at("ts").get<std::string>();  // 2026-12-24T07:01:42.537+00:00
    const double late = TimeOfDayMs(ts.substr(11, 12)) - TimeOfDayMs(heartbeat.at("time").get<std::string>());
    // Brings the difference into the half day either side of zero, so that midnight does no harm.
    // Sent at 23:59:59.9 and read at 00:00:00.1, the plain difference is -86399800; plus a day and
    // a half, modulo a day, less half a day, it is 200. The added day keeps the argument of fmod
    // positive, as its result takes that sign.
    return std::fmod(late + 86'400'000 + 43'200'000, 86'400'000) - 43'200'000;
}

// 100,000 commands in a burst to one device: the bridge keeps a bounded number and
// drops the rest with a diagnostic; a command sent after the burst to another device
// runs within seconds, and the heartbeats are read on time all the while.
TEST(BridgeBroker, ACommandFloodIsBoundedAndALaterCommandRunsInTime) {
    MosquittoBroker broker;
    broker.Start();
    // Each client subscribes to one kind of message, so no wait has to search through the flood's
    // replies.
    TestClient heartbeats(broker.Port(), "flood/+/HeartbeatReceived");
    TestClient replies(broker.Port(), "flood/SIM2/LineReceived");
    TestClient diagnostics(broker.Port(), "flood/diagnostic");
    // The flooder listens to the status alone; with a wider subscription the broker would send it
    // every one of its own commands back.
    TestClient flooder(broker.Port(), "flood/status");
    ChildProcess bridge(BridgeArgs(broker.Url(), "flood", {"--simulate", "2"}));
    ASSERT_TRUE(flooder.WaitFor([](const auto& m) { return Has(m, "flood/status", "online"); })) << bridge.Stderr();
    ASSERT_TRUE(heartbeats.WaitFor([](const auto& m) {
        return CountEvents(m, "flood", "SIM1", "HeartbeatReceived") >= 1 &&
               CountEvents(m, "flood", "SIM2", "HeartbeatReceived") >= 1;
    })) << bridge.Stderr();
    // Read after both devices have sent a heartbeat, so that the cost of starting up is not
    // charged to the flood.
    const Memory before = MemoryOf(bridge.Pid());

    const auto floodStart = std::chrono::steady_clock::now();
    const int flood = 100'000;
    // QoS 0 asks for no acknowledgements, so the commands go out as fast as the client can write
    // them.
    for (int i = 0; i < flood; ++i) flooder.Publish("flood/SIM1/send", "FLOOD", 0);
    // Taken before the publish, so the measured delay includes the command's own way through the
    // broker.
    const auto lateSent = std::chrono::steady_clock::now();
    flooder.Publish("flood/SIM2/send", "LATE", 0);

    ASSERT_TRUE(replies.WaitFor([](const auto& m) { return !m.empty(); })) << bridge.Stderr();
    // The subscription covers SIM2's lines alone and nothing else was sent to SIM2, so the first
    // message is the answer to the late command.
    const auto delay = replies.Received().front().arrived - lateSent;
    // Three more heartbeats of the flooded device, read while its replies come in.
    ASSERT_TRUE(heartbeats.WaitFor([&](const auto& m) {
        // Heartbeats from before the late command do not count: the device has to be heard while
        // it works through the backlog.
        return std::count_if(m.begin(), m.end(), [&](const ReceivedMessage& r) {
                   return r.topic == "flood/SIM1/HeartbeatReceived" && r.arrived > lateSent;
               }) >= 3;
    })) << bridge.Stderr();
    ASSERT_TRUE(diagnostics.WaitFor([](const auto& m) { return !m.empty(); })) << bridge.Stderr();
    const Memory after = MemoryOf(bridge.Pid());

    std::uint64_t dropped = 0;
    for (const auto& m : diagnostics.Received()) {
        const Json report = Json::parse(m.payload);
        EXPECT_EQ(report.at("event"), "CommandsDropped") << m.payload;
        // The bridge may report its losses in several parts, each with its own count.
        dropped += report.at("count").get<std::uint64_t>();
    }
    // Starting from zero, a heartbeat that seems early because of rounding does not count against
    // the bridge.
    double latest = 0;
    for (const auto& m : heartbeats.Received())
        if (m.arrived > floodStart) latest = std::max(latest, HeartbeatLatenessMs(Json::parse(m.payload)));
    const auto delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    // Printed on success as well, so that the distance to the limits below can be seen.
    std::cout << "flood of " << flood << " commands: memory " << before.residentKiB << " KiB before, peak "
              << after.peakKiB << " KiB after; the later command answered " << delayMs
              << " ms after it was sent; heartbeats read up to " << latest << " ms late; " << dropped
              << " commands reported dropped\n";
    EXPECT_GT(dropped, 0u);
    // The limit is 16 MiB. The peak after the flood is compared with the resident size before it,
    // so memory that was given back in between is counted too.
    EXPECT_LT(after.peakKiB - before.residentKiB, 16 * 1024) << "KiB";
    // The age bound the tool's README states: a command runs within 5 s of its arrival.
    EXPECT_LT(delay, 5s);
    // Read on time: late by the clock's tenth of a second and a loaded machine's turns,
    // not by the flood's seconds.
    EXPECT_LT(latest, 2500) << "ms";

    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();
}

// Runs to its end: exit code and standard error.
std::pair<std::optional<int>, std::string> RunBridge(std::vector<std::string> args) {
    ChildProcess child(args);
    // Holds no value when the deadline passes with the process still running. Comparing it with an
    // exit code then fails, as it should.
    const auto code = child.WaitForExit(kProcessDeadline);
    return {code, child.Stderr()};
}

TEST(BridgeBroker, DurationEndsTheBridge) {
    MosquittoBroker broker;
    broker.Start();
    const auto [code, err] = RunBridge(BridgeArgs(broker.Url(), "duration", {"--simulate", "1", "--duration", "0.5"}));
    EXPECT_EQ(code, 0) << err;
    // Subscribes after the bridge has ended, so the "offline" it gets is the retained one.
    TestClient later(broker.Port(), "duration/#");
    EXPECT_TRUE(later.WaitFor([](const auto& m) { return Has(m, "duration/status", "offline"); }));
}

// Ctrl-C with a broker that never comes: the bridge keeps trying to deliver for the
// flush timeout (an hour here); a second Ctrl-C ends it at once.
TEST(BridgeBroker, ASecondCtrlCEndsAFlushThatWaits) {
    // Nothing listens on this port, so the connection is refused and the queued events can never
    // be delivered.
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    ChildProcess bridge(BridgeArgs(url, "hang", {"--simulate", "1", "--flush-timeout", "3600"}));
    ASSERT_TRUE(WaitForStderr(bridge, "unreachable")) << bridge.Stderr();
    bridge.Signal(SIGINT);
    // Still delivering: the wait ends with the process running.
    EXPECT_FALSE(bridge.WaitForExit(1s)) << bridge.Stderr();
    bridge.Signal(SIGINT);
    // Ends as if the signal had killed it, 128 + 2 = 130, which tells an abandoned flush from one
    // that finished.
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 128 + SIGINT) << bridge.Stderr();
}

TEST(BridgeBroker, RefusedCredentialsEndTheBridge) {
    BrokerOptions auth;
    auth.user = "timer";
    auth.password = "right horse";
    MosquittoBroker broker(auth);
    broker.Start();
    const std::string wrong = broker.Folder() + "/wrong", right = broker.Folder() + "/right";
    std::ofstream(wrong) << "wrong horse\n";
    std::ofstream(right) << "right horse\n";

    struct Case {
        std::vector<std::string> credentials;
        std::string why;
    };
    // A wrong password and no credentials at all have to end alike.
    for (const auto& c : std::vector<Case>{{{"--username", "timer", "--password-file", wrong}, "not authorised"},
                                           {{}, "not authorised"}}) {
        auto args = c.credentials;
        args.insert(args.end(), {"--simulate", "1"});
        const auto [code, err] = RunBridge(BridgeArgs(broker.Url(), "auth", args));
        // 3 stands apart from the 2 of bad settings and the 1 of lost events. The bridge gives up
        // here instead of trying again, as it does with a broker that is merely unreachable.
        EXPECT_EQ(code, 3) << err;
        EXPECT_NE(err.find("the broker refused the connection"), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }

    // The right password on the same broker shows that the refusals above were about the
    // credentials.
    ChildProcess bridge(BridgeArgs(broker.Url(), "auth",
                                   {"--simulate", "1", "--username", "timer", "--password-file", right}));
    ASSERT_TRUE(WaitForStderr(bridge, "connected to the broker")) << bridge.Stderr();
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();
}

TEST(BridgeBroker, TlsWithTheBrokersAuthorityConnectsAndAnyOtherIsRefused) {
    BrokerOptions tls;
    tls.tls = true;
    MosquittoBroker broker(tls);
    broker.Start();
    MosquittoBroker stranger(tls);  // only for its authority, which did not sign the broker's certificate

    // The good case comes first: it proves that the broker's TLS works, so the failures below are
    // about the authority.
    ChildProcess bridge(BridgeArgs(broker.Url(), "tls", {"--simulate", "1", "--ca-file", broker.CaFile()}));
    ASSERT_TRUE(WaitForStderr(bridge, "connected to the broker")) << bridge.Stderr() << broker.Log();
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();

    // The second, empty set gives no authority file at all; the test broker's certificate must be
    // refused then too.
    for (const auto& ca : {std::vector<std::string>{"--ca-file", stranger.CaFile()}, std::vector<std::string>{}}) {
        auto args = ca;
        args.insert(args.end(), {"--simulate", "1"});
        const auto [code, err] = RunBridge(BridgeArgs(broker.Url(), "tls", args));
        EXPECT_EQ(code, 3) << err;
        EXPECT_NE(err.find("TLS with the broker failed"), std::string::npos) << err;
    }
}

// What is wrong before any broker is tried, and an unknown host.
TEST(BridgeBroker, BadSettingsAreToldClearly) {
    // A well-formed URL with nobody behind it. The cases that use it must fail on another option,
    // before a connection is tried.
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // /etc/hostname serves as a file that can be read, so that the complaint is about the
    // combination of options and not about the file. The last byte of "id\xc3" opens a sequence
    // that is never finished, "\x80" continues one that never began, and "\xff" and "\xfe" do not
    // occur in UTF-8.
    const std::vector<Case> cases{
        {{"--broker", "tcp://127.0.0.1:1883"}, 2, "bad broker URL \"tcp://127.0.0.1:1883\": unknown scheme"},
        {{"--broker", "mqtt://127.0.0.1:99999"}, 2, "the port must be a number"},
        {{"--broker", "mqtt://"}, 2, "no host"},
        {{"--broker", url, "--password", "secret"}, 2, "--password"},
        {{"--broker", url, "--password-file", "/etc/hostname"}, 2, "--password-file needs --username"},
        {{"--broker", url, "--ca-file", "/etc/hostname"}, 2, "need an mqtts:// broker"},
        {{"--broker", "mqtts://127.0.0.1:1", "--cert", "/etc/hostname"}, 2, "--cert and --key go together"},
        {{"--broker", url, "--prefix", "orvo/#"}, 2, "bridge: --prefix: the topic prefix \"orvo/#\" holds a wildcard"},
        // What no file, broker or MQTT client should be given: each named before anything runs.
        {{"--broker", url, "--username", "u", "--password-file", "/nonexistent/pw"},
         2,
         "bridge: --password-file: cannot read '/nonexistent/pw': No such file or directory"},
        {{"--broker", url, "--username", "u", "--password-file", "/dev/zero"},
         2,
         "bridge: --password-file: '/dev/zero': its first line is longer than 65535 bytes"},
        {{"--broker", url, "--username", "u", "--password-file", "/tmp"}, 2, "bridge: --password-file: '/tmp' is a folder"},
        {{"--broker", url, "--prefix", std::string(70'000, 'p')}, 2, "bridge: --prefix: the topic prefix is longer than 4096 bytes"},
        {{"--broker", url, "--client-id", std::string(70'000, 'c')}, 2, "bridge: --client-id: longer than 65535 bytes"},
        {{"--broker", url, "--prefix", "orvo/\xff\xfe"}, 2, "bridge: --prefix: the topic prefix is not UTF-8 text"},
        {{"--broker", url, "--client-id", "id\xc3"}, 2, "bridge: --client-id: not UTF-8 text"},
        {{"--broker", url, "--username", "\x80"}, 2, "bridge: --username: not UTF-8 text"},
        {{"--broker", "mqtts://127.0.0.1:1", "--ca-file", "/nonexistent/ca.pem"},
         2,
         "bridge: --ca-file: cannot read '/nonexistent/ca.pem': No such file or directory"},
        {{"--broker", "mqtts://127.0.0.1:1", "--cert", "/nonexistent/c.pem", "--key", "/etc/hostname"},
         2,
         "bridge: --cert: cannot read '/nonexistent/c.pem'"},
        {{"--broker", "mqtts://127.0.0.1:1", "--cert", "/etc/hostname", "--key", "/"}, 2, "bridge: --key: '/' is a folder"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{kTool, "bridge", "--simulate", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto [code, err] = RunBridge(args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(code, c.code) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Two of the cases pass 70,000 bytes; the message must name the option without repeating
        // its value.
        EXPECT_LT(err.size(), 1000u) << "an error message holds what it was given whole";
    }
}

// A folder of its own for a test's files, removed with it.
struct TestFolder {
    TestFolder() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // six X characters.
        char name[] = "/tmp/orvo-bridge-config.XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~TestFolder() { std::filesystem::remove_all(path); }
    std::string Write(const std::string& file, const std::string& text) const {
        // The temporary stream is closed here, so the file is complete when its path is returned.
        // An older file of that name is replaced, which lets a loop reuse one name.
        std::ofstream(path + "/" + file) << text;
        return path + "/" + file;
    }
    std::string path;
};

// What the service does: the options from /etc/orvo/bridge.conf as the package ships
// it, with the broker appended as the README says; the command line wins over the file.
TEST(BridgeBroker, TheConfigFileGivesTheOptionsAndTheCommandLineWins) {
    MosquittoBroker broker;
    broker.Start();
    TestFolder folder;
    std::ifstream shipped(std::string(ORVO_SOURCE_DIR) + "/packaging/systemd/bridge.conf");
    ASSERT_TRUE(shipped) << "packaging/systemd/bridge.conf";
    std::ostringstream text;
    // Appended to the shipped text, so a line in that file which the bridge cannot read would fail
    // this test.
    text << shipped.rdbuf() << "broker = \"" << broker.Url() << "\"\nprefix = \"file\"\nclient-id = \"conf-bridge\"\n"
         << "raw = true\n";
    const std::string config = folder.Write("bridge.conf", text.str());
    // Subscribes to everything, because a wrong prefix could show up anywhere.
    TestClient subscriber(broker.Port(), "#");
    // The prefix is given in both places, whereas raw output is asked for in the file alone.
    // Seeing RawReceived below "cmdline" thus shows that the file was read and that the command
    // line won.
    ChildProcess bridge({kTool, "bridge", "--config", config, "--prefix", "cmdline", "--simulate", "1"});
    ASSERT_TRUE(subscriber.WaitFor([](const auto& m) {
        return Has(m, "cmdline/status", "online") && CountEvents(m, "cmdline", "SIM1", "RawReceived") >= 1;
    })) << bridge.Stderr();
    // SIGTERM is what systemd sends to stop a service; it must end the bridge as cleanly as
    // Ctrl-C.
    bridge.Signal(SIGTERM);
    ASSERT_EQ(bridge.WaitForExit(kProcessDeadline), 0) << bridge.Stderr();
    // rfind with position 0 returns 0 exactly when the topic begins with "file/".
    for (const auto& m : subscriber.Received()) EXPECT_NE(m.topic.rfind("file/", 0), 0u) << m.topic;
}

TEST(BridgeBroker, ABadConfigFileIsToldByItsLine) {
    TestFolder folder;
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    struct Case {
        std::string text;
        std::string message;  // after "bridge: <file>"
    };
    const std::vector<Case> cases{
        {"# the broker\nbroker = \"" + url + "\"\nqos = 5\n", ":3: --qos: must be from 0 to 2, not '5'"},
        {"broker = \"" + url + "\"\n\nbrokr = \"x\"\n", ":3: unknown option 'brokr' (see orvo bridge --help)"},
        {"broker = \"tcp://x\"\n", ":1: --broker: bad broker URL \"tcp://x\": unknown scheme"},
        {"[bridge]\nbroker = \"" + url + "\"\n", ":1: sections are not read"},
        {"queue = 10\nqueue = 20\n", ":2: 'queue' is set a second time"},
        {"prefix = \"orvo/#\"\n", ":1: --prefix: the topic prefix \"orvo/#\" holds a wildcard"},
        {"config = \"/etc/orvo/bridge.conf\"\n", ":1: a configuration file names no other one"},
        {"help\n", ":1: unknown option 'help'"},
        {"qos = 1\n", "--broker is required"},
        {std::string(2 * 1024 * 1024, '#'), ": larger than 1024 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string config = folder.Write("bridge.conf", c.text);
        // No broker is given on the command line; the case that lacks one in the file as well must
        // be told so.
        const auto [code, err] = RunBridge({kTool, "bridge", "--simulate", "1", "--config", config});
        EXPECT_EQ(code, 2) << err;
        // A message that starts with "--" is about the settings as a whole and has no file or line
        // in front of it; the others follow the file's path directly.
        const std::string expected = c.message.starts_with("--") ? c.message : config + c.message;
        EXPECT_NE(err.find("bridge: " + expected), std::string::npos) << err;
        EXPECT_LT(err.size(), 1000u) << err;
    }
    const auto [code, err] = RunBridge({kTool, "bridge", "--config", folder.path + "/none.conf"});
    EXPECT_EQ(code, 2) << err;
    EXPECT_NE(err.find("bridge: --config: cannot read '" + folder.path + "/none.conf'"), std::string::npos) << err;
}

// The name is looked up in the hosts file only (a private mount of nsswitch.conf), so
// that no query leaves the machine.
TEST(BridgeBroker, UnknownHostEndsTheBridge) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare (util-linux) is not installed";
    char folder[] = "/tmp/orvo-nss-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string nsswitch = std::string(folder) + "/nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files\n";
    // With sh -c, the first argument after the script becomes $0, here the tool, and the others
    // become "$@". exec replaces the shell, so the exit code and the error text are the bridge's
    // own.
    const std::string script = "mount --bind " + nsswitch + " /etc/nsswitch.conf && exec \"$0\" \"$@\"";
    // Mapping the user to root inside the new namespace is what allows the mount without real root
    // rights, and the mount is not seen outside.
    const auto [code, err] = RunBridge({"/usr/bin/unshare", "--mount", "--map-root-user", "/bin/sh", "-c", script,
                                        kTool, "bridge", "--simulate", "1", "--broker",
                                        "mqtt://no-such-broker.invalid:1883"});
    // The file goes first, because rmdir removes only an empty folder.
    std::remove(nsswitch.c_str());
    ::rmdir(folder);
    // Such a prefix means that unshare itself failed, for instance where user namespaces are
    // switched off; the bridge never ran then.
    if (err.find("unshare:") != std::string::npos) GTEST_SKIP() << "no private mount namespace here: " << err;
    EXPECT_EQ(code, 3) << err;
    EXPECT_NE(err.find("unknown broker host \"no-such-broker.invalid\""), std::string::npos) << err;
}

#ifdef ORVO_CONSUMER_PATH
// Two computers, one device each, one consumer: every line once, in order per device.
TEST(BridgeBroker, TheConsumerExamplePrintsEveryComputersLinesInOrder) {
    MosquittoBroker broker;
    broker.Start();
    const int lines = 50;
    // The consumer ends by itself after this many lines: 50 from each of the two bridges make 100.
    ChildProcess consumer({ORVO_CONSUMER_PATH, "--port", std::to_string(broker.Port()), "--count",
                           std::to_string(2 * lines)});
    // The bridges may start only now; lines published before the consumer has subscribed would not
    // reach it and its count would never be met.
    ASSERT_TRUE(consumer.WaitForOutput(
        [&](const std::string&) { return consumer.Stderr().find("listening") != std::string::npos; }, kProcessDeadline))
        << consumer.Stderr();
    const std::string script = WriteLines(broker.Folder(), lines, 1);
    // Prefixes of two levels, one per computer. Both replays call their device REPLAY, so only the
    // prefix keeps the two apart.
    ChildProcess start(BridgeArgs(broker.Url(), "orvo/start", {"--replay", script}));
    ChildProcess finish(BridgeArgs(broker.Url(), "orvo/finish", {"--replay", script}));
    ASSERT_EQ(consumer.WaitForExit(kProcessDeadline), 0) << consumer.Stderr() << start.Stderr() << finish.Stderr();

    std::map<std::string, std::vector<std::string>> byDevice;
    std::istringstream out(consumer.Stdout());
    // Each line of output has three words: device, seq and line. The seq is read just to get past
    // it.
    for (std::string device, seq, line; out >> device >> seq >> line;) byDevice[device].push_back(line);
    // Makes sure that the device names were kept apart; otherwise the lines of both computers
    // would be mixed under one.
    ASSERT_EQ(byDevice.size(), 2u) << consumer.Stdout();
    for (const auto& device : {"start/REPLAY", "finish/REPLAY"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(byDevice[device].size(), static_cast<std::size_t>(lines));
        for (int i = 0; i < lines; ++i) {
            char line[16];
            std::snprintf(line, sizeof line, "L%04d", i + 1);
            EXPECT_EQ(byDevice[device][static_cast<std::size_t>(i)], line);
        }
    }
}

// A consumer started before its broker says so, and goes on once the broker is there;
// the broker going away again is said too.
TEST(BridgeBroker, TheConsumerExampleSaysWhenItCannotReachItsBroker) {
    MosquittoBroker broker;
    ChildProcess consumer({ORVO_CONSUMER_PATH, "--port", std::to_string(broker.Port())});
    // The port is known though the broker has not been started yet, so the consumer can be pointed
    // at it beforehand.
    const std::string where = "127.0.0.1:" + std::to_string(broker.Port());
    ASSERT_TRUE(WaitForStderr(consumer, "cannot reach the broker at " + where)) << consumer.Stderr();
    broker.Start();
    // The same process goes from failing to listening, so it kept trying by itself.
    ASSERT_TRUE(WaitForStderr(consumer, "listening")) << consumer.Stderr();
    broker.Stop();
    ASSERT_TRUE(WaitForStderr(consumer, "lost the broker at " + where)) << consumer.Stderr();
}
#endif

}  // namespace
}  // namespace orvo::test
