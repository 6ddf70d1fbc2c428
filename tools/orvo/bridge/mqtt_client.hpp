#pragma once

// One MQTT connection over libmosquitto, with a network thread of its own that
// connects, reconnects with back-off, and keeps the session (MQTT 3.1.1, clean
// session off). Publish and Subscribe are safe from any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;

namespace orvo {

struct MqttWill {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
};

struct MqttClientOptions {
    std::string host;
    std::uint16_t port = 1883;
    std::string clientId;
    bool cleanSession = false;
    int keepAliveSeconds = 15;
    bool tls = false;
    std::string caFile;  // empty: the system's certificate authorities
    std::string certFile;
    std::string keyFile;
    std::string username;
    std::string password;
    std::optional<MqttWill> will;
    std::chrono::milliseconds firstRetryDelay{250};
    std::chrono::milliseconds longestRetryDelay{5000};
    unsigned maxInflight = 100;  // unacknowledged QoS 1/2 messages on the wire
};

// Called on the network thread; they may call Publish and Subscribe.
struct MqttClientEvents {
    std::function<void(bool sessionPresent)> connected;
    // The connection went away, or an attempt failed; `reason` for people.
    std::function<void(const std::string& reason)> lost;
    // It will not work with these settings (refused credentials, TLS); the thread has ended.
    std::function<void(const std::string& reason)> fatal;
    // The broker acknowledged `mid` (QoS 1/2), or it was written (QoS 0).
    std::function<void(int mid)> published;
    std::function<void(std::string_view topic, std::string_view payload)> message;
};

// The wait before the next connection attempt: doubles from the first delay up to the
// longest, and starts from the first again after a session was up.
class RetryBackoff {
public:
    RetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : first_(first), longest_(longest), next_(first) {}
    std::chrono::milliseconds Next() {
        const auto delay = next_;
        next_ = std::min(next_ * 2, longest_);
        return delay;
    }
    void Reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
};

// Throws std::runtime_error when the client cannot be set up (a TLS file that is not readable).
class MqttClient {
public:
    MqttClient(MqttClientOptions options, MqttClientEvents events);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network thread, which connects.
    void Start();
    // The libmosquitto result; 0 on success. `mid` gets the message id.
    int Publish(const std::string& topic, std::string_view payload, int qos, bool retain, int* mid);
    int Subscribe(const std::string& pattern, int qos);
    // An orderly end: DISCONNECT (so the broker does not publish the will), then the
    // network thread ends. Waits up to `timeout`.
    void Disconnect(std::chrono::milliseconds timeout);
    // Ends the network thread at once.
    void Stop();

    static std::string ErrorText(int result);

private:
    struct Library;
    struct RunState;
    // What the network thread does after a step: go on, wait and try again, or end.
    enum class Step { Go, Retry, End };
    void Run();
    bool Running(const RunState& state);
    Step Connect(RunState& state, std::string& reason);
    Step Serve(RunState& state, std::string& reason);
    void Down(RunState& state, const std::string& reason);
    Step Fail(const std::string& reason);
    std::string TlsFailure();
    bool WaitRetry(std::chrono::milliseconds delay);
    void OnConnect(int result);
    void OnLog(int level, const char* text);

    std::shared_ptr<Library> library_;
    MqttClientOptions options_;
    MqttClientEvents events_;
    mosquitto* mosq_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool disconnecting_ = false;
    bool ended_ = false;
    // Network thread only.
    bool everConnected_ = false;
    bool sessionUp_ = false;
    std::optional<std::string> refusal_;
    std::string lastError_;
    std::thread thread_;
};

}  // namespace orvo
