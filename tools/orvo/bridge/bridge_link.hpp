#pragma once

// The MQTT client and the publisher, which call each other, wired for the bridge:
// "online" and the send subscriptions on every connection, acknowledgements to the
// publisher, a diagnostic for dropped events. Torn down in the one safe order: the
// network thread first, then the publisher, then the client.

#include "bridge/bridge_publisher.hpp"
#include "bridge/bridge_topics.hpp"
#include "bridge/mqtt_client.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

class BridgeLink {
public:
    // At most this many QoS 1/2 messages handed to the client and not yet acknowledged.
    static constexpr std::size_t InflightWindow = 1000;

    // `say` gets a line for people (connected, unreachable, events dropped); `onFatal`
    // is called once the client has given up (Fatal() says why).
    BridgeLink(MqttClientOptions clientOptions, const TopicScheme& topics, std::size_t queueCapacity,
               std::function<void(const std::string&)> say, std::function<void()> onFatal);
    ~BridgeLink();
    BridgeLink(const BridgeLink&) = delete;
    BridgeLink& operator=(const BridgeLink&) = delete;

    BridgePublisher& Publisher() { return *publisher_; }
    MqttClient& Client() { return *client_; }
    // Messages on the send topics; any thread may replace it.
    void OnMessage(std::function<void(std::string_view topic, std::string_view payload)> handler);
    std::optional<std::string> Fatal() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> fatal_;
    std::function<void(std::string_view, std::string_view)> onMessage_;
    std::unique_ptr<BridgePublisher> publisher_;
    std::unique_ptr<MqttClient> client_;
};

}  // namespace orvo
