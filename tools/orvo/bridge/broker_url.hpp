#pragma once

// Where the bridge's broker is: mqtt://HOST[:PORT] or mqtts://HOST[:PORT].

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvo {

struct BrokerUrl {
    bool tls = false;
    std::string host;    // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
};

inline constexpr std::uint16_t MqttDefaultPort = 1883;
inline constexpr std::uint16_t MqttsDefaultPort = 8883;

// what() says what is wrong and what is expected.
class BrokerUrlError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

BrokerUrl ParseBrokerUrl(std::string_view url);

// "HOST:PORT", with brackets around an IPv6 address.
std::string HostAndPort(const BrokerUrl& url);

}  // namespace orvo
