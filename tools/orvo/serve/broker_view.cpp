/*
 * Turns the messages of an MQTT broker into hub updates, and page commands into messages for the
 * bridges. The client's callbacks hand each message to Take, which sorts it by the levels of its
 * topic and passes it to the hub. Send goes the other way: it asks the hub which devices and
 * computers there are and publishes on their send topics. The hub thus holds all device state, and
 * only the fatal reason is kept here, under its own mutex.
 */
#include "serve/broker_view.hpp"

#include "bridge/mqtt_client.hpp"

#include <vector>

namespace orvo::serve {

namespace {

// Splits at every slash and keeps empty levels: "pc1//state" gives "pc1", "" and "state". The
// views point into the topic, so they are valid only as long as its text.
std::vector<std::string_view> Levels(std::string_view topic) {
    std::vector<std::string_view> levels;
    std::size_t start = 0;
    for (;;) {
        const auto slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return levels;
        start = slash + 1;
    }
}

// The events a bridge publishes on a device's topics.
bool IsEventLeaf(std::string_view leaf) {
    return leaf == "DeviceConnected" || leaf == "DeviceDisconnected" || leaf == "LineReceived" ||
           leaf == "HeartbeatReceived" || leaf == "RawReceived" || leaf == "diagnostic";
}

}  // namespace

// The hub's key for a device, "pc1/dev1" for device dev1 of computer pc1. Take files the events
// under it and Send gets it back in a request.
std::string BrokerDeviceKey(std::string_view computer, std::string_view device) {
    return std::string(computer) + "/" + std::string(device);
}

BrokerView::BrokerView(EventHub& hub, std::string prefix, const MqttClientOptions& client,
                       std::function<void(const std::string&)> say)
    : hub_(hub), prefix_(std::move(prefix)), say_(std::move(say)) {
    MqttClientOptions options = client;
    options.cleanSession = true;  // a viewer keeps nothing at the broker while it is away
    MqttClientEvents events;
    // Subscribes at each connection, because with a clean session the broker forgets the
    // subscriptions when the connection ends.
    events.connected = [this](bool) {
        client_->Subscribe(prefix_ + "/#", 1);
        say_("connected to the broker; showing the bridges below " + prefix_ + "/");
    };
    events.lost = [this](const std::string& reason) { say_("broker: " + reason); };
    events.fatal = [this](const std::string& reason) {
        // Fatal() may read the reason from another thread, hence the lock.
        std::lock_guard lock(mutex_);
        fatal_ = reason;
    };
    // Whatever another client publishes below the prefix must not end the run.
    events.message = [this](std::string_view topic, std::string_view payload) {
        try {
            Take(topic, payload);
        } catch (const std::exception&) {
        }
    };
    client_ = std::make_unique<MqttClient>(std::move(options), std::move(events));
}

// Stop may already have been called, in which case the client is asked to disconnect a second
// time.
BrokerView::~BrokerView() { Stop(); }

void BrokerView::Start() { client_->Start(); }

void BrokerView::Stop() {
    if (client_) client_->Disconnect(std::chrono::seconds(2));
}

std::optional<std::string> BrokerView::Fatal() const {
    std::lock_guard lock(mutex_);
    return fatal_;
}

// The depth decides first: two levels concern a computer, three a device. Anything of another
// shape is ignored without a word, since the subscription brings everything below the prefix.
void BrokerView::Take(std::string_view topic, std::string_view payload) {
    if (!topic.starts_with(prefix_ + "/")) return;
    const auto levels = Levels(topic.substr(prefix_.size() + 1));
    if (levels.empty() || levels[0].empty()) return;
    const std::string computer(levels[0]);
    if (levels.size() == 2 && levels[1] == "status") {
        // Any payload but "online" counts as offline.
        hub_.SetComputer(computer, payload == "online");
        return;
    }
    if (levels.size() == 2 && levels[1] == "diagnostic") {
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object
        // and so is dropped on the next line.
        auto event = nlohmann::ordered_json::parse(payload, nullptr, false);
        if (!event.is_object()) return;
        event["computer"] = computer;
        // The empty key publishes the event without touching any device's row.
        hub_.Publish({}, event);
        return;
    }
    if (levels.size() != 3 || levels[1].empty()) return;
    const std::string device(levels[1]);
    const std::string_view leaf = levels[2];
    DeviceFacts facts;
    facts.computer = computer;
    facts.level = device;
    const std::string key = BrokerDeviceKey(computer, device);
    if (leaf == "state") {
        // Other payloads are ignored, an empty one included, and leave the device as it was.
        if (payload == "connected" || payload == "disconnected") hub_.SetConnected(key, payload == "connected", facts);
        return;
    }
    if (!IsEventLeaf(leaf)) return;  // our own commands on …/send, and anything else
    auto event = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (!event.is_object()) return;
    // The bridge's object, and where it came from: the page tells the devices apart by them.
    event["computer"] = computer;
    event["device"] = device;
    hub_.Publish(key, event, facts);
}

// The status codes tell the page how far the command got: 404 for an unknown device, 409 when none
// is connected, 503 when a publish fails and 202 once the client has accepted it. The last does
// not mean that a device has answered.
SendOutcome BrokerView::Send(const SendRequest& request) {
    std::vector<std::string> topics;
    nlohmann::ordered_json sentTo = nlohmann::ordered_json::array();
    if (request.device) {
        const auto facts = hub_.Facts(*request.device);
        // The level is part of the topic, so a device without one cannot be addressed.
        if (!facts || facts->level.empty())
            return {404, {{"error", "no device \"" + *request.device + "\" on the broker"}}};
        topics.push_back(prefix_ + "/" + facts->computer + "/" + facts->level + "/send");
        sentTo.push_back(*request.device);
    } else {
        // Each computer's send topic reaches all its devices, so it must be used once only. With
        // pc1/a, pc1/b and pc2/c connected, sent_to lists three keys but two messages go out.
        std::vector<std::string> computers;
        for (const auto& key : hub_.ConnectedKeys()) {
            const auto facts = hub_.Facts(key);
            if (!facts) continue;
            sentTo.push_back(key);
            if (std::find(computers.begin(), computers.end(), facts->computer) == computers.end())
                computers.push_back(facts->computer);
        }
        if (computers.empty()) return {409, {{"error", "no device is connected"}}};
        for (const auto& computer : computers) topics.push_back(prefix_ + "/" + computer + "/send");
    }
    for (const auto& topic : topics) {
        // Published with QoS 1 and not retained, so a bridge that subscribes later is not handed
        // an old command.
        const int result = client_->Publish(topic, request.text, 1, false, nullptr);
        if (result != 0) return {503, {{"error", "the broker did not take the command: " + MqttClient::ErrorText(result)}}};
    }
    return {202, {{"sent_to", sentTo}}};
}

}  // namespace orvo::serve
