#include "commands/bridge_command.hpp"

#include "bridge/bridge_devices.hpp"
#include "bridge/bridge_link.hpp"
#include "bridge/bridge_topics.hpp"
#include "bridge/broker_url.hpp"
#include "bridge/mqtt_client.hpp"
#include "commands/exit_codes.hpp"
#include "commands/options.hpp"
#include "format/event_format.hpp"
#include "format/json_text.hpp"
#include "run/clock_view.hpp"
#include "run/run_frame.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

namespace orvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto DisconnectTimeout = std::chrono::seconds(2);

// Commands come from anyone the broker lets publish on the send topics: a flood of them
// costs bounded memory, none is carried out more than 5 s after it came, and the
// devices' replies never crowd out their heartbeats.
constexpr CommandLimits BridgeCommandLimits{50, std::chrono::seconds(5), 50};
constexpr std::size_t MaxCommandBytes = 64 * 1024;

// The first line, read in bounded memory: a password is at most an MQTT string long,
// so whatever has no line end by then (/dev/zero, a binary file) is no password file.
std::string ReadPassword(const std::string& path) {
    const std::string where = "bridge: --password-file: '" + SafeText(path) + "'";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw UsageError(where + ": " + std::strerror(errno));
    std::string text;
    char buffer[4096];
    bool ended = false;
    while (!ended && text.size() <= MaxMqttStringBytes) {
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            throw UsageError(where + ": " + std::strerror(error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        ended = text.find('\n') != std::string::npos;
    }
    ::close(fd);
    std::string password = text.substr(0, text.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() > MaxMqttStringBytes)
        throw UsageError(where + ": its first line is longer than " + std::to_string(MaxMqttStringBytes) + " bytes");
    if (password.find('\0') != std::string::npos) throw UsageError(where + ": the password holds a NUL byte");
    return password;
}

// A name that does not exist ends the run at once; a resolver that is not reachable
// yet (a laptop whose network comes up later) is retried like an absent broker.
std::optional<std::string> UnknownHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    if (result == EAI_NONAME || result == EAI_NODATA || result == EAI_FAIL) return std::string(gai_strerror(result));
    if (result != 0) Say("cannot resolve \"" + host + "\" yet (" + gai_strerror(result) + "); retrying");
    return std::nullopt;
}

MqttClientOptions ClientOptions(const BridgeOptions& options, const BrokerUrl& url, const TopicScheme& topics) {
    if (!url.tls && (!options.caFile.empty() || !options.certFile.empty() || !options.keyFile.empty()))
        throw UsageError("--ca-file, --cert and --key need an mqtts:// broker");
    if (options.certFile.empty() != options.keyFile.empty()) throw UsageError("--cert and --key go together");
    if (!options.passwordFile.empty() && options.username.empty())
        throw UsageError("--password-file needs --username");
    MqttClientOptions client;
    client.host = url.host;
    client.port = url.port;
    client.clientId = options.clientId.empty() ? "orvo-bridge-" + TopicLevel(topics.Prefix()) : options.clientId;
    client.tls = url.tls;
    client.caFile = options.caFile;
    client.certFile = options.certFile;
    client.keyFile = options.keyFile;
    client.username = options.username;
    if (!options.passwordFile.empty()) client.password = ReadPassword(options.passwordFile);
    client.will = MqttWill{topics.Status(), "offline", 1, true};
    return client;
}

std::string DiagnosticJson(std::string_view event, std::string_view reason, std::string_view command = {}) {
    nlohmann::ordered_json line;
    line["event"] = event;
    line["reason"] = ByteString(reason);
    if (!command.empty()) line["command"] = ByteString(command);
    line["ts"] = LocalIsoTimestamp(std::chrono::system_clock::now());
    return DumpJsonLine(line);
}

void SubscribeDevices(Zarel::OrvoUsb& manager, BridgeDevices& devices, bool raw, bool clock) {
    using namespace Zarel;
    // The device's clock at a read, with --clock; none asked for without.
    const auto clockAt = [clock](const std::shared_ptr<OrvoUsbDevice>& device,
                                 std::chrono::steady_clock::time_point readTime) {
        std::optional<std::optional<ClockFields>> fields;
        if (clock && device) fields = ClockAt(*device, readTime);
        return fields;
    };
    // Before the other handlers, so that the estimate starts with the connection.
    if (clock)
        manager.DeviceConnected.Add([](OrvoUsb&, DeviceChangedEventArgs& e) {
            if (e.Device) e.Device->StartClockEstimate();
        });
    manager.DeviceConnected.Add(
        [&devices](OrvoUsb&, DeviceChangedEventArgs& e) { devices.Publish(EventKind::DeviceConnected, e.Device, {}); });
    manager.DeviceDisconnected.Add([&devices](OrvoUsb&, DeviceChangedEventArgs& e) {
        devices.Publish(EventKind::DeviceDisconnected, e.Device, {});
    });
    if (raw)
        manager.RawReceived.Add(
            [&devices](OrvoUsb&, DataReceivedEventArgs& e) { devices.Publish(EventKind::RawReceived, e.Device, e.Data); });
    manager.LineReceived.Add([&devices, clockAt](OrvoUsb&, DataReceivedEventArgs& e) {
        devices.Publish(EventKind::LineReceived, e.Device, e.Data, clockAt(e.Device, e.ReadTime));
    });
    manager.HeartbeatReceived.Add([&devices, clockAt](OrvoUsb&, HeartbeatReceivedEventArgs& e) {
        devices.Publish(EventKind::HeartbeatReceived, e.Device, e.Time, clockAt(e.Device, e.ReadTime));
    });
}

TopicScheme Topics(const BridgeOptions& options) {
    const std::string prefix = options.prefix.empty() ? DefaultTopicPrefix() : options.prefix;
    try {
        CheckTopicPrefix(prefix);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string(options.prefix.empty() ? "the default prefix: " : "bridge: --prefix: ") + e.what());
    }
    return TopicScheme(prefix);
}

// A command that could not be sent, as a diagnostic of its device or of the bridge.
struct CommandFailed {
    BridgeLink& link;
    const TopicScheme& topics;
    void operator()(const std::optional<std::string>& level, std::string_view reason, std::string_view command) const {
        const std::string topic = level ? topics.DeviceDiagnostic(*level) : topics.BridgeDiagnostic();
        link.Publisher().Enqueue({topic, DiagnosticJson("CommandFailed", reason, command), 1, false});
    }
};

// Failures are told at the commands' own pace; beyond it they are counted as dropped.
// On the MQTT client's thread only.
struct CommandRefused {
    CommandFailed failed;
    CommandSender& sender;
    RateLimit reports{BridgeCommandLimits.perSecond};
    void operator()(const std::optional<std::string>& level, std::string_view reason, std::string_view command) {
        if (reports.TryTake(Clock::now()))
            failed(level, reason, command);
        else
            sender.CountDropped();
    }
};

// Commands beyond the bridge's bounds, counted: on standard error and as a diagnostic.
void ReportDroppedCommands(BridgeLink& link, const TopicScheme& topics, std::uint64_t dropped) {
    Say(std::to_string(dropped) + " commands were dropped: more came than the bridge carries out");
    nlohmann::ordered_json line;
    line["event"] = "CommandsDropped";
    line["count"] = dropped;
    line["reason"] = "more commands than the bridge carries out (50 a second, 50 waiting, none after 5 s)";
    line["ts"] = LocalIsoTimestamp(std::chrono::system_clock::now());
    link.Publisher().Enqueue({topics.BridgeDiagnostic(), DumpJsonLine(line), 1, false});
}

// A message on a send topic, to its device or to all.
void TakeCommand(RunFrame& frame, BridgeDevices& devices, CommandRefused& failed, const TopicScheme& topics,
                 std::string_view topic, std::string_view payload) {
    const auto target = topics.CommandFor(topic);
    if (!target) return;
    if (payload.size() > MaxCommandBytes)
        return failed(target->device, "a command longer than " + std::to_string(MaxCommandBytes) + " bytes", {});
    if (!target->device) {
        if (frame.Manager().ConnectedDevicesCount() == 0)
            failed(std::nullopt, "no timing device connected", payload);
        else
            frame.Sender().Submit(std::string(payload), std::nullopt);
        return;
    }
    if (const auto id = devices.IdOf(*target->device))
        frame.Sender().Submit(std::string(payload), *id);
    else
        failed(target->device, "no connected device \"" + *target->device + "\"", payload);
}

// After the session has gone: what is queued goes out, within the flush timeout.
int Flush(BridgeLink& link, const TopicScheme& topics, double flushTimeout) {
    const auto flushDeadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(flushTimeout));
    link.Publisher().Enqueue({topics.Status(), "offline", 1, true});
    const bool flushed = link.Publisher().Flush(flushDeadline);
    const auto dropped = link.Publisher().Dropped();
    const auto left = link.Publisher().Pending();
    if (flushed) link.Client().Disconnect(DisconnectTimeout);  // orderly: the broker keeps the will to itself
    if (!flushed) Say(std::to_string(left) + " events were not delivered: the broker did not take them in time");
    if (dropped > 0) Say(std::to_string(dropped) + " events were dropped while the broker was unreachable");
    return flushed && dropped == 0 ? ExitSuccess : ExitFailure;
}

int Bridge(const BridgeOptions& options) {
    const BrokerUrl url = ParseBrokerUrl(options.broker);
    const TopicScheme topics = Topics(options);
    MqttClientOptions clientOptions = ClientOptions(options, url, topics);
    if (const auto why = UnknownHost(url.host)) {
        Say("unknown broker host \"" + url.host + "\" (" + *why + ")");
        return ExitBroker;
    }

    RunFrame frame({.bus = options.bus});
    auto& link = frame.Keep<BridgeLink>(std::move(clientOptions), topics, options.queue, Say,
                                        [&stop = frame.Stop()] { stop.Raise(); });
    auto& devices = frame.Keep<BridgeDevices>(topics, options.qos, link.Publisher());
    const CommandFailed failed{link, topics};
    // A failed write is reported on the thread that wrote, while the command is being sent.
    frame.Keep<DiagnosticObserver>([&devices, failed](const Zarel::Diagnostic& d) {
        if (d.Kind != Zarel::DiagnosticKind::WriteFailed) return;
        if (const auto level = devices.LevelOf(d.DeviceId)) failed(level, d.Message, {});
    });
    SubscribeDevices(frame.Manager(), devices, options.raw, options.clock);
    auto& sender = frame.Sender({}, BridgeCommandLimits, [&link, &topics](std::uint64_t dropped) {
        ReportDroppedCommands(link, topics, dropped);
    });
    auto& refused = frame.Keep<CommandRefused>(failed, sender);
    link.OnMessage([&frame, &devices, &refused, &topics](std::string_view topic, std::string_view payload) {
        TakeCommand(frame, devices, refused, topics, topic, payload);
    });

    frame.Session().Start();
    link.Client().Start();
    if (ExplainMissingDevices(frame.Session(), std::cerr)) Say("waiting for a device to be plugged in (Ctrl-C to stop)");
    frame.Wait({DeadlineAfter(options.duration), {}, {}});

    link.OnMessage({});
    // The devices' "disconnected" states go out with the rest, once the session has gone.
    const int exitCode = frame.Close([&link] {
        if (const auto fatal = link.Fatal()) {
            Say(*fatal);
            return ExitBroker;
        }
        return ExitSuccess;
    });
    return exitCode == ExitSuccess ? Flush(link, topics, options.flushTimeout) : exitCode;
}

}  // namespace

int RunBridge(const BridgeOptions& options) {
    try {
        return Bridge(options);
    } catch (const BrokerUrlError& e) {
        Say(e.what());
        return ExitUsage;
    } catch (const UsageError& e) {
        Say(e.what());
        return ExitUsage;
    }
}

}  // namespace orvo
