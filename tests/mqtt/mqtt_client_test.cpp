// The bridge's MQTT client against a real mosquitto: how soon it is back after a loss.

#include "bridge/mqtt_client.hpp"

#include "mosquitto_broker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connections and losses as the client's events tell them.
struct Connections {
    std::mutex mutex;
    std::condition_variable changed;
    int up = 0;
    int lost = 0;

    bool WaitFor(const int& count, int atLeast) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return count >= atLeast; });
    }
};

// A broker that was away for long makes the delay between attempts grow to its
// longest; once a session has been up, a loss starts it short again, so a broker that
// restarts is reconnected to at once, not after the longest delay.
TEST(MqttClientBroker, TheBackOffStartsShortAgainAfterASessionWasUp) {
    MosquittoBroker broker;  // not running yet
    Connections connections;
    MqttClientOptions options;
    options.host = "127.0.0.1";
    options.port = broker.Port();
    options.clientId = "backoff";
    options.firstRetryDelay = 10ms;
    options.longestRetryDelay = 2500ms;
    MqttClientEvents events;
    const auto count = [&connections](int& counter) {
        return [&connections, &counter](auto&&...) {
            {
                const std::lock_guard lock(connections.mutex);
                ++counter;
            }
            connections.changed.notify_all();
        };
    };
    events.connected = count(connections.up);
    events.lost = count(connections.lost);
    MqttClient client(options, events);
    client.Start();

    // Refused attempts for long enough that the delay has reached its longest (10 ms
    // doubling: 2.5 s after 2.6 s). Time passing is what this waits for.
    ASSERT_TRUE(connections.WaitFor(connections.lost, 1));
    std::this_thread::sleep_for(4s);
    broker.Start();
    ASSERT_TRUE(connections.WaitFor(connections.up, 1));

    const int lostBefore = connections.lost;
    broker.Stop();
    ASSERT_TRUE(connections.WaitFor(connections.lost, lostBefore + 1));
    broker.Start();
    const auto restarted = Clock::now();
    ASSERT_TRUE(connections.WaitFor(connections.up, 2));
    const auto back = Clock::now() - restarted;
    // At the longest delay it would take up to 2.5 s after the loss.
    EXPECT_LT(back, 1200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
    client.Stop();
}

}  // namespace
}  // namespace orvo::test
