// The bridge's MQTT client against a real mosquitto: how soon it is back after a loss.

#include "bridge/mqtt_client.hpp"

#include "mosquitto_broker.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Zarel::Testing::kDeadline;
using Zarel::Testing::Recorder;

// A broker that was away for long makes the delay between attempts grow to its
// longest; once a session has been up, a loss starts it short again, so a broker that
// restarts is reconnected to at once, not after the longest delay.
TEST(MqttClientBroker, TheBackOffStartsShortAgainAfterASessionWasUp) {
    MosquittoBroker broker;  // not running yet
    Recorder connections;  // "up" and "lost", as the client's events tell them
    MqttClientOptions options;
    options.host = "127.0.0.1";
    options.port = broker.Port();
    options.clientId = "backoff";
    options.firstRetryDelay = 10ms;
    options.longestRetryDelay = 5000ms;
    MqttClientEvents events;
    events.connected = [&connections](bool) { connections.Add("up"); };
    events.lost = [&connections](const std::string&) { connections.Add("lost"); };
    MqttClient client(options, events);
    client.Start();

    // Refused attempts for long enough that the delay has reached its longest (10 ms
    // doubling: 5 s after 5.1 s). Time passing is what this waits for.
    ASSERT_TRUE(connections.WaitFor("lost", 1, kDeadline));
    std::this_thread::sleep_for(6s);
    broker.Start();
    ASSERT_TRUE(connections.WaitFor("up", 1, kDeadline));

    const auto lostBefore = static_cast<std::size_t>(std::ranges::count(connections.Entries(), "lost"));
    broker.Stop();
    ASSERT_TRUE(connections.WaitFor("lost", lostBefore + 1, kDeadline));
    const auto lost = Clock::now();
    broker.Start();
    const auto restart = Clock::now() - lost;
    ASSERT_TRUE(connections.WaitFor("up", 2, kDeadline));
    const auto back = Clock::now() - lost;
    // Started short again, the delays double from 10 ms: the first try after the broker is
    // back comes within about twice the restart's time. At the longest delay no try would
    // come before 5 s after the loss.
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LT(back, 4s) << ms(back) << " ms after the loss; the broker took " << ms(restart) << " ms to restart";
    client.Stop();
}

}  // namespace
}  // namespace orvo::test
