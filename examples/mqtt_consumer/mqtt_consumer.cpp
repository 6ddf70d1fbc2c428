// A consumer of orvo bridge: prints the lines of every device on every computer that
// bridges to the broker, in order per device, each once.
//
//   mqtt_consumer [--host HOST] [--port PORT] [--id CLIENT_ID] [--count N]
//
// It subscribes to orvo/+/+/LineReceived (computer, device) and orvo/+/+/DeviceConnected.
// Each event carries its device's `seq`: a line whose seq is not above the last one
// printed for its device is a duplicate (QoS 1 may deliver twice) and is dropped; seq 1
// starts a device's count again (its bridge has restarted). With --id the session is
// persistent: lines published while this consumer is away are delivered when it is back.

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace {

struct Consumer {
    std::string where;                             // "host:port", for messages
    std::map<std::string, std::uint64_t> lastSeq;  // "computer/device" -> last seq printed
    long long remaining = -1;                      // lines still to print; -1: no end
    int subscriptions = 0;                         // acknowledged since the last connection
};

// orvo/<computer>/<device>/<event> -> "<computer>/<device>" and the event.
bool SplitTopic(std::string_view topic, std::string& device, std::string& event) {
    const auto first = topic.find('/');
    const auto last = topic.rfind('/');
    if (first == std::string_view::npos || last <= first) return false;
    device = std::string(topic.substr(first + 1, last - first - 1));
    event = std::string(topic.substr(last + 1));
    return true;
}

// Device text is bytes, each carried as the code point of its value (U+0000..U+00FF).
std::string DeviceBytes(const std::string& utf8) {
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80 || i + 1 == utf8.size()) {
            bytes += static_cast<char>(lead);
        } else {
            bytes += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    return bytes;
}

void OnMessage(mosquitto* mosq, void* object, const mosquitto_message* message) {
    auto& consumer = *static_cast<Consumer*>(object);
    std::string device, event;
    if (!SplitTopic(message->topic, device, event)) return;
    const auto json = nlohmann::json::parse(static_cast<const char*>(message->payload),
                                            static_cast<const char*>(message->payload) + message->payloadlen, nullptr,
                                            false);
    if (json.is_discarded() || !json.contains("seq")) return;
    const auto seq = json["seq"].get<std::uint64_t>();
    auto& last = consumer.lastSeq[device];
    if (seq == 1) last = 0;        // the bridge started again
    if (seq <= last) return;       // seen already
    last = seq;
    if (event != "LineReceived") return;
    std::cout << device << " #" << seq << ' ' << DeviceBytes(json["data"].get<std::string>()) << std::endl;
    if (consumer.remaining > 0 && --consumer.remaining == 0) mosquitto_disconnect(mosq);
}

void OnSubscribe(mosquitto*, void* object, int, int, const int*) {
    if (++static_cast<Consumer*>(object)->subscriptions == 2) std::cerr << "mqtt_consumer: listening" << std::endl;
}

void OnConnect(mosquitto* mosq, void* object, int result) {
    if (result != 0) {
        std::cerr << "mqtt_consumer: the broker refused: " << mosquitto_connack_string(result) << '\n';
        mosquitto_disconnect(mosq);
        return;
    }
    static_cast<Consumer*>(object)->subscriptions = 0;
    mosquitto_subscribe(mosq, nullptr, "orvo/+/+/LineReceived", 1);
    mosquitto_subscribe(mosq, nullptr, "orvo/+/+/DeviceConnected", 1);
}

// A broker that was there and went away: loop_forever reconnects, and people are told.
void OnDisconnect(mosquitto*, void* object, int result) {
    if (result != 0)
        std::cerr << "mqtt_consumer: lost the broker at " << static_cast<Consumer*>(object)->where
                  << "; reconnecting" << std::endl;
}

// The first connection, tried every second until the broker is there; the first
// failure is said on stderr, so a wrong host or port does not look like a quiet topic.
bool ConnectFirst(mosquitto* mosq, const std::string& host, int port, const std::string& where) {
    bool told = false;
    for (;;) {
        const int result = mosquitto_connect(mosq, host.c_str(), port, 30);
        if (result == MOSQ_ERR_SUCCESS) {
            if (told) std::cerr << "mqtt_consumer: reached the broker at " << where << std::endl;
            return true;
        }
        if (result == MOSQ_ERR_INVAL) {
            std::cerr << "mqtt_consumer: cannot connect to " << where << ": " << mosquitto_strerror(result) << '\n';
            return false;
        }
        if (!told) {
            std::cerr << "mqtt_consumer: cannot reach the broker at " << where << " ("
                      << mosquitto_strerror(result) << "); retrying every second" << std::endl;
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", id;
    int port = 1883;
    Consumer consumer;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--host") host = argv[i + 1];
        else if (option == "--port") port = std::atoi(argv[i + 1]);
        else if (option == "--id") id = argv[i + 1];
        else if (option == "--count") consumer.remaining = std::atoll(argv[i + 1]);
        else {
            std::cerr << "usage: mqtt_consumer [--host HOST] [--port PORT] [--id CLIENT_ID] [--count N]\n";
            return 2;
        }
    }

    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(id.empty() ? nullptr : id.c_str(), id.empty(), &consumer);
    mosquitto_connect_callback_set(mosq, OnConnect);
    mosquitto_message_callback_set(mosq, OnMessage);
    mosquitto_subscribe_callback_set(mosq, OnSubscribe);
    mosquitto_disconnect_callback_set(mosq, OnDisconnect);
    consumer.where = host + ':' + std::to_string(port);
    if (!ConnectFirst(mosq, host, port, consumer.where)) {
        mosquitto_destroy(mosq);
        mosquitto_lib_cleanup();
        return 1;
    }
    // The loop reconnects whenever the broker goes away.
    const int result = mosquitto_loop_forever(mosq, -1, 1);
    if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_NO_CONN)
        std::cerr << "mqtt_consumer: " << mosquitto_strerror(result) << '\n';
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return consumer.remaining == 0 || result == MOSQ_ERR_SUCCESS ? 0 : 1;
}
