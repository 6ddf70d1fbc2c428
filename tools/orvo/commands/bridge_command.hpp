#pragma once

// orvo bridge: every device's events to an MQTT broker, commands from it.

#include "run/session.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace orvo {

// The broker cannot be found, refused the credentials, or TLS with it failed.
inline constexpr int ExitBroker = 3;

struct BridgeOptions {
    BusOptions bus;
    std::string broker;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]
    std::string prefix;  // default orvo/<hostname>
    std::string clientId;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string username;
    std::string passwordFile;
    int qos = 1;
    std::size_t queue = 100'000;
    double flushTimeout = 5;
    bool raw = false;
    bool clock = false;  // each device's clock on lines and heartbeats, as monitor --clock
    std::optional<double> duration;
};

int RunBridge(const BridgeOptions& options);

}  // namespace orvo
