#pragma once

// `orvo serve --broker`: every device that the bridges below one prefix publish, fed
// into the hub, and commands sent through the bridges' send topics.
//   <prefix>/<computer>/status                retained online / offline
//   <prefix>/<computer>/<device>/state        retained connected / disconnected
//   <prefix>/<computer>/<device>/<event>      the event's JSON object
//   <prefix>/<computer>[/<device>]/diagnostic what a bridge could not do

#include "serve/event_hub.hpp"
#include "serve/page_server.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace orvo {
class MqttClient;
struct MqttClientOptions;
}  // namespace orvo

namespace orvo::serve {

// The hub key of a bridge's device.
std::string BrokerDeviceKey(std::string_view computer, std::string_view device);

class BrokerView {
public:
    // `say` gets one line for people (the connection's ups and downs).
    BrokerView(EventHub& hub, std::string prefix, const MqttClientOptions& client,
               std::function<void(const std::string&)> say);
    ~BrokerView();
    BrokerView(const BrokerView&) = delete;
    BrokerView& operator=(const BrokerView&) = delete;

    void Start();
    void Stop();
    // Publishes the command on the device's send topic, or on every online computer's.
    SendOutcome Send(const SendRequest& request);
    // Takes one message as the broker delivered it (public for the tests).
    void Take(std::string_view topic, std::string_view payload);
    // Set when the broker refused the credentials or TLS failed: the run cannot work.
    std::optional<std::string> Fatal() const;

private:
    EventHub& hub_;
    const std::string prefix_;
    std::function<void(const std::string&)> say_;
    std::unique_ptr<MqttClient> client_;
    mutable std::mutex mutex_;
    std::optional<std::string> fatal_;
};

}  // namespace orvo::serve
