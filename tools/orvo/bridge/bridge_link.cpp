/*
 * Joins the MQTT client and the publisher through callbacks: messages flow from the publisher's
 * thread into the client, and connection, loss and acknowledgement events flow back. The publisher
 * is built while client_ is still null, which works because it sends only after Connected, and
 * that call comes from the client's own event. Nothing connects until the client is started.
 * mutex_ guards the fatal reason and the message handler.
 */
#include "bridge/bridge_link.hpp"

#include "bridge/broker_url.hpp"
#include "format/event_format.hpp"
#include "format/json_text.hpp"

namespace orvo {

BridgeLink::BridgeLink(MqttClientOptions clientOptions, const TopicScheme& topics, std::size_t queueCapacity,
                       std::function<void(const std::string&)> say, std::function<void()> onFatal) {
    // HostAndPort ignores the tls flag, so the false here says nothing about the connection.
    const std::string where = HostAndPort({false, clientOptions.host, clientOptions.port});
    publisher_ = std::make_unique<BridgePublisher>(
        queueCapacity, InflightWindow,
        [this](const OutboundMessage& m, int* mid) { return client_->Publish(m.topic, m.payload, m.qos, m.retain, mid); },
        [topics, queueCapacity, say](std::uint64_t dropped) -> std::optional<OutboundMessage> {
            say("the queue was full (" + std::to_string(queueCapacity) + " events): the oldest " +
                std::to_string(dropped) + " were dropped");
            nlohmann::ordered_json line;
            line["event"] = "EventsDropped";
            line["count"] = dropped;
            line["queue"] = queueCapacity;
            line["ts"] = LocalIsoTimestamp(std::chrono::system_clock::now());
            return OutboundMessage{topics.BridgeDiagnostic(), DumpJsonLine(line), 1, false};
        });

    MqttClientEvents events;
    events.connected = [this, topics, where, say, clientId = clientOptions.clientId](bool sessionPresent) {
        say("connected to the broker " + where + " as " + clientId +
            (sessionPresent ? " (session resumed)" : " (new session)"));
        // Commands are taken only while online: the broker keeps none for the bridge
        // while it is away, so none is carried out late.
        client_->Subscribe(topics.SendToAll(), 0);
        client_->Subscribe(topics.SendToDevicePattern(), 0);
        // Told last, so "online" is handed over only after both subscriptions have been requested.
        publisher_->Connected(OutboundMessage{topics.Status(), "online", 1, true});
    };
    events.lost = [this, where, say](const std::string& reason) {
        publisher_->Lost();
        say("the broker " + where + " is unreachable (" + reason + "); events are queued, retrying");
    };
    events.fatal = [this, onFatal](const std::string& reason) {
        {
            // Stored before onFatal runs, so the callback can read Fatal(); the scope frees the
            // mutex first, because Fatal() locks it too.
            const std::lock_guard lock(mutex_);
            fatal_ = reason;
        }
        publisher_->Lost();
        if (onFatal) onFatal();
    };
    events.published = [this](int mid) { publisher_->Acknowledged(mid); };
    events.message = [this](std::string_view topic, std::string_view payload) {
        // The handler runs under the mutex, so it must not call OnMessage or Fatal on this link.
        const std::lock_guard lock(mutex_);
        if (onMessage_) onMessage_(topic, payload);
    };
    client_ = std::make_unique<MqttClient>(std::move(clientOptions), std::move(events));
}

BridgeLink::~BridgeLink() {
    // Stop joins the network thread, so no event reaches a destroyed publisher; the publisher's
    // thread may still be inside client_->Publish, so the client outlives it.
    client_->Stop();
    publisher_.reset();
    client_.reset();
}

void BridgeLink::OnMessage(std::function<void(std::string_view, std::string_view)> handler) {
    const std::lock_guard lock(mutex_);
    onMessage_ = std::move(handler);
}

std::optional<std::string> BridgeLink::Fatal() const {
    const std::lock_guard lock(mutex_);
    return fatal_;
}

}  // namespace orvo
