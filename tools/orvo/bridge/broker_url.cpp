/*
 * Splits a broker URL into TLS flag, host and port, and formats host and port back for display.
 * ParseBrokerUrl strips the scheme, which sets the default port, then reads a bracketed IPv6
 * address or a plain name, and last an optional port that replaces the default. Each rejected
 * input ends in Fail, which throws with the whole URL in its text.
 */
#include "bridge/broker_url.hpp"

#include <charconv>

namespace orvo {

namespace {

[[noreturn]] void Fail(std::string_view url, std::string_view why) {
    throw BrokerUrlError("bad broker URL \"" + std::string(url) + "\": " + std::string(why) +
                         " (expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT])");
}

bool ValidHostName(std::string_view host) {
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

BrokerUrl ParseBrokerUrl(std::string_view url) {
    BrokerUrl parsed;
    std::string_view rest = url;
    if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
        parsed.port = MqttDefaultPort;
    } else if (rest.starts_with("mqtts://")) {
        rest.remove_prefix(8);
        parsed.tls = true;
        parsed.port = MqttsDefaultPort;
    } else {
        Fail(url, "unknown scheme");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // mqtt://host/ is common
    if (rest.find_first_of("/?#@") != std::string_view::npos)
        Fail(url, "only a host and a port may follow the scheme");

    std::string_view portText;
    if (rest.starts_with('[')) {  // [::1]:1883
        const auto close = rest.find(']');
        if (close == std::string_view::npos) Fail(url, "unclosed '['");
        // For "[::1]:1883" the bracket closes at index 4, giving host "::1" and leaving ":1883".
        parsed.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') Fail(url, "junk after the IPv6 address");
            portText = rest.substr(1);
            if (portText.empty()) Fail(url, "empty port");
        }
        // The set has no '%', so an address with a zone is refused.
        if (parsed.host.empty() || parsed.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            Fail(url, "bad IPv6 address");
    } else {
        const auto colon = rest.find(':');
        // Without a colon, substr(0, npos) takes all of rest. An unbracketed "::1" yields an empty
        // host and fails below.
        parsed.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) Fail(url, "empty port");
        }
        if (parsed.host.empty()) Fail(url, "no host");
        if (!ValidHostName(parsed.host)) Fail(url, "bad host name");
    }
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The value is wider than 16 bits, so 65536 is caught here instead of wrapping to 0;
        // "1883x" fails because parsing stops before the end.
        if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
            Fail(url, "the port must be a number from 1 to 65535");
        parsed.port = static_cast<std::uint16_t>(value);
    }
    return parsed;
}

std::string HostAndPort(const BrokerUrl& url) {
    // Only an IPv6 address holds a colon, since ValidHostName admits none in a name.
    const bool ipv6 = url.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace orvo
