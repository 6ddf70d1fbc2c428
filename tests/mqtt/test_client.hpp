#pragma once

// An MQTT client for the tests, on libmosquitto's own network thread: subscribes,
// collects what arrives, publishes, and reconnects by itself (with its session, when
// it has a client id and no clean session).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct mosquitto;

namespace orvo::test {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::chrono::steady_clock::time_point arrived;
};

// A user name and password to connect with.
struct Login {
    std::string user;
    std::string password;
};

class TestClient {
public:
    // Connects to 127.0.0.1:port and subscribes to `pattern` with `qos`; waits for the
    // subscription (throws when it does not come).
    TestClient(std::uint16_t port, const std::string& pattern, int qos = 1, const std::string& clientId = {},
               const Login& login = {});
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    void Publish(const std::string& topic, const std::string& payload, int qos = 1);
    // Publishes with QoS 1 and waits for the broker's acknowledgement: the broker has
    // dealt with the message (also when its ACL let it go nowhere). False at the deadline.
    bool PublishAcknowledged(const std::string& topic, const std::string& payload);

    using Messages = std::vector<ReceivedMessage>;
    // Waits until `done(messages so far)` holds; false at the deadline.
    bool WaitFor(const std::function<bool(const Messages&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    Messages Received() const;

private:
    mosquitto* mosq_ = nullptr;
    std::string pattern_;
    int qos_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Messages messages_;
    std::set<int> acknowledged_;
    bool subscribed_ = false;
};

}  // namespace orvo::test
