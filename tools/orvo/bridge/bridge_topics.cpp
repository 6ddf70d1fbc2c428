/*
 * Builds and checks the pieces of the bridge's MQTT topics and reads the target device back out of
 * a received send topic. Free text such as a host name or serial number passes through TopicLevel,
 * which forces it into one level, whereas a given prefix is checked and refused with an exception
 * instead of being altered.
 */
#include "bridge/bridge_topics.hpp"

#include <mosquitto.h>

#include <stdexcept>

#include <unistd.h>

namespace orvo {

std::string DefaultTopicPrefix() {
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends even a cut-off name.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "orvo/localhost";
    return "orvo/" + TopicLevel(name);
}

std::optional<std::string> MqttStringProblem(std::string_view text, std::size_t maxBytes) {
    // Tested first, so the length also fits the int cast below.
    if (text.size() > maxBytes) return "longer than " + std::to_string(maxBytes) + " bytes";
    if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS)
        return std::string("not UTF-8 text without control characters");
    return std::nullopt;
}

void CheckTopicPrefix(std::string_view prefix) {
    if (prefix.empty()) throw std::invalid_argument("the topic prefix is empty");
    if (const auto problem = MqttStringProblem(prefix, MaxTopicPrefixBytes))
        throw std::invalid_argument("the topic prefix is " + *problem);
    if (prefix.find_first_of("+#") != std::string_view::npos)
        throw std::invalid_argument("the topic prefix \"" + std::string(prefix) + "\" holds a wildcard (+ or #)");
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string_view::npos)
        throw std::invalid_argument("the topic prefix \"" + std::string(prefix) + "\" has an empty level");
    for (const char c : prefix)
        if (c == '\0') throw std::invalid_argument("the topic prefix holds a NUL byte");
}

std::string TopicLevel(std::string_view text) {
    std::string level;
    level.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "A/1 +x" becomes "A_1__x"; a two-byte UTF-8 letter becomes two underscores.
        const bool plain = byte > 0x20 && byte < 0x7F && c != '/' && c != '+' && c != '#';
        level += plain ? c : '_';
    }
    return level.empty() ? "_" : level;
}

std::string DeviceTopicLevel(std::string_view serialNumber, std::string_view busPath) {
    return TopicLevel(serialNumber.empty() ? busPath : serialNumber);
}

std::optional<CommandTarget> TopicScheme::CommandFor(std::string_view topic) const {
    // The '/' must follow directly: with prefix "orvo/h", the topic "orvo/h2/send" is not ours.
    if (!topic.starts_with(prefix_) || topic.size() <= prefix_.size() || topic[prefix_.size()] != '/')
        return std::nullopt;
    std::string_view rest = topic.substr(prefix_.size() + 1);
    if (rest == "send") return CommandTarget{};
    const auto slash = rest.find('/');
    // Exactly one non-empty level may precede "send": "/send" and "a/b/send" are both refused
    // here.
    if (slash == std::string_view::npos || slash == 0 || rest.substr(slash + 1) != "send") return std::nullopt;
    return CommandTarget{std::string(rest.substr(0, slash))};
}

}  // namespace orvo
