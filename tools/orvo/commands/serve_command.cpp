// orvo serve: one live page for the people at the finish line, on the local devices or
// on every device that the bridges on one broker publish.

#include "bridge/bridge_topics.hpp"
#include "bridge/broker_url.hpp"
#include "bridge/mqtt_client.hpp"
#include "commands/bridge_command.hpp"
#include "commands/exit_codes.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"
#include "format/event_format.hpp"
#include "run/clock_view.hpp"
#include "run/run_frame.hpp"
#include "serve/broker_view.hpp"
#include "serve/event_hub.hpp"
#include "serve/page_server.hpp"

#include <charconv>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#ifndef ORVO_CHART_JS
// Nothing but this macro sets the chart script's path: ServeOptions starts from it and no
// command-line option changes it, so a system that keeps the file elsewhere has to define it when
// building.
#define ORVO_CHART_JS "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace orvo {

namespace {

using serve::EventHub;
using serve::PageServer;
using serve::SendOutcome;
using serve::SendRequest;

// Filled while the command line is parsed, read when the subcommand runs. The help texts in
// AddServeCommand repeat several of these defaults by hand, so a changed default has to be written
// in both places.
struct ServeOptions {
    BusOptions bus;
    std::string listen = "127.0.0.1:8080";
    std::string tokenFile;
    bool readOnly = false;
    std::vector<std::string> allowedHosts;
    std::size_t buffer = 10000;
    std::size_t maxStreams = 128;
    std::optional<double> duration;
    // Empty selects the local devices in RunServe; otherwise ServeBroker runs, and it alone reads
    // the fields from here to caFile.
    std::string broker;
    std::string prefix = "orvo";
    std::string username;
    std::string passwordFile;
    std::string caFile;
    std::string chartScript = ORVO_CHART_JS;
};

// The first line of a small file (a password), read in bounded memory.
std::string FirstLine(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read the " + what + " \"" + SafeText(path) + "\"");
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer makes read() fail at its end, which is normal here: gcount()
    // still tells how many bytes came, and the padding behind them is cut off.
    text.resize(static_cast<std::size_t>(in.gcount()));
    const auto end = text.find('\n');
    // A full buffer without a line end may stop in the middle of the line, so it is refused
    // instead of being used as a shortened password. A shorter file without a line end is taken
    // whole.
    if (end == std::string::npos && text.size() == 4096)
        throw UsageError("the " + what + " \"" + SafeText(path) + "\" has no line end in its first 4096 bytes");
    std::string line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The local devices' events as `monitor --json --clock` prints them, with each
// device's own count as seq.
class LocalFeed {
public:
    explicit LocalFeed(EventHub& hub) : hub_(hub) {}

    // The handlers capture `this`, so the feed has to stay alive as long as the manager can raise
    // events; ServeLocal hands it to the frame for that.
    void Subscribe(Zarel::OrvoUsb& manager) {
        using namespace Zarel;
        manager.DeviceConnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) {
            // Publish also ignores a null device, but the next line uses the pointer before that
            // check is reached.
            if (!e.Device) return;
            e.Device->StartClockEstimate();
            Publish(EventKind::DeviceConnected, e.Device, {}, {});
        });
        manager.DeviceDisconnected.Add([this](OrvoUsb&, DeviceChangedEventArgs& e) {
            Publish(EventKind::DeviceDisconnected, e.Device, {}, {});
        });
        manager.LineReceived.Add([this](OrvoUsb&, DataReceivedEventArgs& e) {
            // The read time goes along so that the clock is worked out for the moment the line was
            // read, not for the moment this handler runs.
            Publish(EventKind::LineReceived, e.Device, e.Data, e.ReadTime);
        });
        manager.HeartbeatReceived.Add([this](OrvoUsb&, HeartbeatReceivedEventArgs& e) {
            Publish(EventKind::HeartbeatReceived, e.Device, e.Time, e.ReadTime);
        });
        manager.PnPDeviceAttached.Add(
            [this](OrvoUsb&, EventArgs&) { PublishOther(HotPlug(EventKind::PnPDeviceAttached)); });
        manager.PnPDeviceDetached.Add(
            [this](OrvoUsb&, EventArgs&) { PublishOther(HotPlug(EventKind::PnPDeviceDetached)); });
    }

    // For events outside the per-device count: they get no seq and do not take the lock. A record
    // that names no device is published under an empty device key, and one still at the epoch is
    // stamped with the current time.
    void PublishOther(EventRecord record) {
        if (record.when == std::chrono::system_clock::time_point{}) record.when = std::chrono::system_clock::now();
        hub_.Publish(record.id ? std::to_string(*record.id) : std::string(), EventJson(record));
    }

private:
    // Leaves `when` at the epoch, which PublishOther takes as "not stamped yet".
    static EventRecord HotPlug(EventKind kind) {
        EventRecord record;
        record.kind = kind;
        return record;
    }
    void Publish(EventKind kind, const std::shared_ptr<Zarel::OrvoUsbDevice>& device, std::string text,
                 std::optional<std::chrono::steady_clock::time_point> readTime) {
        if (!device) return;
        EventRecord record = DeviceEventRecord(kind, *device, std::move(text));
        // withClock is set even if ClockAt has no estimate to give: the JSON then carries the
        // clock fields as null instead of leaving them out.
        if (readTime) {
            record.withClock = true;
            record.clock = ClockAt(*device, *readTime);
        }
        // Numbered and added under one lock, so that seq follows the stream's order.
        std::lock_guard lock(mutex_);
        // operator[] starts an unknown device at 0, so its first event is number 1. Entries are
        // not removed on disconnect: a device that returns under the same Id after event 7 goes on
        // with 8.
        record.seq = ++seqs_[device->Id];
        serve::DeviceFacts facts;
        facts.id = device->Id;
        hub_.Publish(std::to_string(device->Id), EventJson(record), facts);
    }

    EventHub& hub_;
    std::mutex mutex_;
    // Guarded by mutex_, which is held until the hub has the event.
    std::map<int, std::uint64_t> seqs_;
};

serve::ServerOptions ServerOptionsFrom(const ServeOptions& options, const std::string& mode) {
    serve::ServerOptions server;
    try {
        server.listen = serve::ParseListenAddress(options.listen);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    server.allowedHosts = options.allowedHosts;
    server.maxStreams = options.maxStreams;
    server.chartScript = options.chartScript;
    server.mode = mode;
    if (!options.readOnly) {
        if (!options.tokenFile.empty()) {
            try {
                server.token = serve::ReadTokenFile(options.tokenFile);
            } catch (const serve::ServerError& e) {
                throw UsageError(e.what());
            }
        } else if (!serve::IsLoopback(server.listen.host)) {
            throw UsageError("--listen " + options.listen +
                             " is reachable from other machines: give --token-file FILE to allow sending, or "
                             "--read-only");
        } else {
            server.token = serve::NewToken();
        }
    }
    return server;
}

void Announce(const PageServer& server, const serve::ServerOptions& options, bool fromFile) {
    std::string line = "orvo: serving " + server.Url();
    // The token sits in the URL's fragment, which browsers do not send with the request. A token
    // that came from a file is not printed.
    if (options.token && !fromFile) line += "#token=" + *options.token;
    if (!options.token) line += " (read-only)";
    const auto others = server.NetworkUrls();
    for (std::size_t i = 0; i < others.size(); ++i) line += (i == 0 ? "\norvo: from other machines: " : ", ") + others[i];
    // endl rather than a newline, because the process keeps running: a reader behind a pipe would
    // otherwise wait for the URL until the buffer is flushed.
    std::cout << line << std::endl;
}

// Commands from the page: a bounded number wait, none is carried out long after it was
// sent, and a flood is paced, as the bridge does with the broker's.
constexpr CommandLimits PageCommandLimits{50, std::chrono::seconds(5), 50};

// Called by the page server for a send request; returns an HTTP status with a JSON body. Submit
// only hands the text over to the sender, hence 202 (accepted) and not 200: a queued command can
// still be dropped later, which the page learns from a CommandsDropped event.
SendOutcome SendLocal(RunFrame& frame, const SendRequest& request) {
    nlohmann::ordered_json sentTo = nlohmann::ordered_json::array();
    if (request.device) {
        int id = 0;
        const auto& key = *request.device;
        const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        // The whole key has to be a number: "12" passes, while "12a" stops early, "" has no digits
        // and "99999999999" overflows int. These get the same 404 as a number that no connected
        // device has.
        if (ec != std::errc{} || ptr != key.data() + key.size() || !frame.Session().FindDevice(id))
            return {404, {{"error", "no connected device \"" + key + "\""}}};
        frame.Sender().Submit(request.text, id);
        sentTo.push_back(key);
    } else {
        // The Ids are collected before the submit, so that an empty list can be answered with 409
        // without queueing anything.
        for (const auto& device : frame.Manager().GetConnectedDevices()) sentTo.push_back(std::to_string(device->Id));
        if (sentTo.empty()) return {409, {{"error", "no device is connected"}}};
        frame.Sender().Submit(request.text, std::nullopt);
    }
    return {202, {{"sent_to", sentTo}}};
}

// The order matters: options are checked before the frame exists, the feed subscribes before the
// session starts so that the first connections are published, and the sender gets its limits
// before the server can take a request, because SendLocal asks the frame for it without naming
// any.
int ServeLocal(const ServeOptions& options) {
    auto serverOptions = ServerOptionsFrom(options, "local");
    RunFrame frame({.bus = options.bus});
    auto& hub = frame.Keep<EventHub>(serve::HubLimits{options.buffer});
    auto& feed = frame.Keep<LocalFeed>(hub);
    frame.Keep<DiagnosticObserver>([&feed](const Zarel::Diagnostic& d) { feed.PublishOther(DiagnosticRecord(d)); });
    feed.Subscribe(frame.Manager());
    frame.Sender({}, PageCommandLimits, [&feed](std::uint64_t dropped) {
        EventRecord record;
        record.kind = EventKind::Diagnostic;
        record.diagnosticKind = "CommandsDropped";
        record.text = std::to_string(dropped) + " commands from the page were dropped: too many, or waiting too long";
        feed.PublishOther(std::move(record));
    });
    auto& server = frame.Keep<PageServer>(hub, serverOptions,
                                          [&frame](const SendRequest& request) { return SendLocal(frame, request); });
    frame.Session().Start();
    server.Start();
    Announce(server, serverOptions, !options.tokenFile.empty());
    if (ExplainMissingDevices(frame.Session(), std::cerr)) Say("waiting for a device to be plugged in (Ctrl-C to stop)");
    frame.Wait({DeadlineAfter(options.duration), {}, {}});

    // The browsers' streams end, then the server; the frame ends the rest.
    hub.Close();
    server.Stop();
    return frame.Close([] { return ExitSuccess; });
}

// Uses no RunFrame, since no local device is opened: the view feeds the hub from the broker and
// carries the page's commands back. Contradictory options are rejected before anything is started.
int ServeBroker(const ServeOptions& options) {
    const BrokerUrl url = ParseBrokerUrl(options.broker);
    try {
        CheckTopicPrefix(options.prefix);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--prefix: ") + e.what());
    }
    if (!options.caFile.empty() && !url.tls) throw UsageError("--ca-file needs an mqtts:// broker");
    if (!options.passwordFile.empty() && options.username.empty())
        throw UsageError("--password-file needs --username");
    auto serverOptions = ServerOptionsFrom(options, "broker");

    MqttClientOptions client;
    client.host = url.host;
    client.port = url.port;
    // An MQTT broker drops the older connection when a second client arrives with the same id, so
    // each run adds eight characters of a new token to keep several pages on one broker apart.
    client.clientId = "orvo-serve-" + serve::NewToken().substr(0, 8);
    client.tls = url.tls;
    client.caFile = options.caFile;
    client.username = options.username;
    if (!options.passwordFile.empty()) client.password = FirstLine(options.passwordFile, "password file");

    StopSignal stop;
    EventHub hub(serve::HubLimits{options.buffer});
    serve::BrokerView view(hub, options.prefix, client, Say);
    // The handler refers to view, so the server is declared after it and stopped before it: no
    // request can then reach a view that has ended.
    PageServer server(hub, serverOptions, [&](const SendRequest& request) { return view.Send(request); });
    view.Start();
    server.Start();
    Announce(server, serverOptions, !options.tokenFile.empty());

    // A refusal by the broker (credentials, TLS) ends the run: poll for it.
    const auto end = options.duration ? std::optional(std::chrono::steady_clock::now() +
                                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(*options.duration)))
                                      : std::nullopt;
    int code = ExitSuccess;
    for (;;) {
        if (const auto fatal = view.Fatal()) {
            Say(*fatal);
            code = ExitBroker;
            break;
        }
        if (end && std::chrono::steady_clock::now() >= *end) break;
        pollfd wake{stop.Fd(), POLLIN, 0};
        // The 200 ms limit is what gets Fatal() and the deadline looked at again, so either may be
        // noticed that much late. A poll that times out or is interrupted just goes round again;
        // only a stop that Drain confirms ends the loop.
        if (::poll(&wake, 1, 200) > 0 && stop.Drain()) break;
    }
    hub.Close();
    server.Stop();
    view.Stop();
    return code;
}

// Turns exceptions into exit codes: mistakes in the options or the broker's URL give ExitUsage, a
// server error gives ExitFailure. An unreadable token file counts as the former, because
// ServerOptionsFrom has already converted it.
int RunServe(const ServeOptions& options) {
    try {
        if (!options.broker.empty()) {
            if (options.bus.Simulated()) throw UsageError("--broker shows the bridges' devices: no --simulate or --replay");
            return ServeBroker(options);
        }
        return ServeLocal(options);
    } catch (const UsageError& e) {
        Say("serve: " + std::string(e.what()));
        return ExitUsage;
    } catch (const BrokerUrlError& e) {
        Say("serve: " + std::string(e.what()));
        return ExitUsage;
    } catch (const serve::ServerError& e) {
        Say("serve: " + std::string(e.what()));
        return ExitFailure;
    }
}

}  // namespace

// Only declares the options; nothing is opened or checked against other options until the returned
// runner is called.
SubcommandRunner AddServeCommand(CLI::App& app) {
    auto options = std::make_shared<ServeOptions>();
    auto* command = app.add_subcommand(
        "serve", "Serve a live page of the devices, their clocks and events, with a box to send commands");
    AddBusOptions(*command, options->bus);
    command->add_option("--listen", options->listen, "Serve on this address and port (default 127.0.0.1:8080; port 0: any free one)")
        ->type_name("ADDRESS:PORT");
    command->add_option("--token-file", options->tokenFile,
                        "Sending needs the token in this file's first line (default: a new one, printed with the URL)")
        ->type_name("FILE");
    command->add_flag("--read-only", options->readOnly, "Send nothing to the devices; needs no token");
    command->add_option("--allow-host", options->allowedHosts,
                        "Another name the page is reached by (a DNS name of this machine); repeatable")
        ->type_name("NAME");
    command->add_option("--buffer", options->buffer, "Events kept for browsers that reconnect (default 10000)")
        ->type_name("N")
        ->check(WholeNumber(16, 10'000'000));
    command->add_option("--max-streams", options->maxStreams, "Event streams open at once (default 128)")
        ->type_name("N")
        ->check(WholeNumber(1, 4096));
    AddDurationOption(*command, options->duration);
    const auto* group = "Through a broker (the bridges' devices)";
    command->add_option("--broker", options->broker, "Show every device the bridges on this broker publish")
        ->type_name("mqtt[s]://HOST[:PORT]")
        ->group(group);
    command->add_option("--prefix", options->prefix, "The level above the bridges' computers (default orvo)")
        ->type_name("TOPIC")
        ->group(group);
    command->add_option("--username", options->username, "The broker's user name")->type_name("NAME")->group(group);
    command->add_option("--password-file", options->passwordFile, "The broker password, in this file's first line")
        ->type_name("FILE")
        ->group(group);
    command->add_option("--ca-file", options->caFile, "Certificate authorities for mqtts://")
        ->type_name("FILE")
        ->group(group);
    // The parser writes into the options after this function has returned, so the runner shares
    // ownership of them instead of holding a copy, which would keep the defaults.
    return [options] { return RunServe(*options); };
}

}  // namespace orvo
