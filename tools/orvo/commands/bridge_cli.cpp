/*
 * Declares the command line of the bridge subcommand and checks single values while they are
 * parsed. The validators answer with an empty string for a good value and with the error text for
 * a bad one. AddBridgeCommand binds the options to one shared BridgeOptions; once the command line
 * is in, the --config file is applied, and only then is a missing broker refused. The returned
 * runner hands the same object to RunBridge, where rules between options are checked, such as
 * --cert needing --key.
 */
#include "commands/bridge_command.hpp"
#include "commands/bridge_config.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"

#include "bridge/bridge_topics.hpp"
#include "bridge/broker_url.hpp"
#include "format/event_format.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvo {

namespace {

CLI::Validator TopicPrefix() { return CheckedBy(CheckTopicPrefix); }

// Checked while the options are read, so that a wrong URL in --config is told with its line.
CLI::Validator BrokerUrlCheck() {
    return CLI::Validator(
        [](std::string& url) -> std::string {
            // The parsed URL is thrown away, as only the exception matters here; the bridge parses
            // the string again when it runs.
            try {
                ParseBrokerUrl(url);
                return {};
            } catch (const BrokerUrlError& e) {
                return e.what();
            }
        },
        "", "");
}

// For values sent to the broker as MQTT strings; the length limit is the one ReadPassword applies
// to the password.
CLI::Validator MqttString() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto problem = MqttStringProblem(text, MaxMqttStringBytes);
            return problem ? *problem : std::string();
        },
        "", "");
}

// A file this user may read, and no folder: the check runs before anything else, so
// that a wrong name is told as such and not as a TLS or a broker failure. Opened
// without waiting, so that a FIFO does not hold the check up.
CLI::Validator ReadableFile() {
    return CLI::Validator(
        [](std::string& path) -> std::string {
            // Cut before it is made printable, so a huge argument cannot flood the message: of a
            // 300-byte path the first 256 bytes are shown, then "...".
            const std::string shown = "'" + SafeText(path.substr(0, 256)) + (path.size() > 256 ? "...'" : "'");
            // O_NOCTTY keeps a terminal given as the path from becoming the controlling terminal.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) return "cannot read " + shown + ": " + std::strerror(errno);
            struct stat status {};
            // Opening a folder read-only succeeds, so the open alone would let one through.
            const bool folder = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
            ::close(fd);
            if (folder) return shown + " is a folder, not a file";
            return {};
        },
        "", "");
}

}  // namespace

SubcommandRunner AddBridgeCommand(CLI::App& app) {
    // Shared, because the parse callback and the returned runner use it after this function has
    // returned.
    auto options = std::make_shared<BridgeOptions>();
    auto* command = app.add_subcommand(
        "bridge", "Publish every device's events to an MQTT broker and take commands from it");
    command->footer(
        "Topics below the prefix: status (retained online/offline), <device>/state (retained),\n"
        "<device>/<event> (JSON as orvo monitor --json prints it), <device>/diagnostic;\n"
        "commands: <device>/send to one device, send to all; at most 50 a second and 50 waiting,\n"
        "none carried out more than 5 s after it came (the rest counted in <prefix>/diagnostic).\n"
        "--config FILE: an option a line, as its long name without the dashes: broker = \"mqtt://host\",\n"
        "raw = true; # starts a comment line. Options on the command line win.\n"
        "Exit codes: 0 every event delivered, 1 a runtime failure or events lost, 2 bad usage,\n"
        "3 the broker host is unknown, refused the credentials, or TLS with it failed.");
    command->add_option("--simulate", options->bus.simulate,
                        "Use N virtual timing devices on the simulated bus instead of real ones")
        ->type_name("N")
        ->check(WholeNumber(1, 64));
    command->add_option("--replay", options->bus.replayPath,
                        "Play a replay script into one more virtual device (on the simulated bus)")
        ->type_name("FILE");
    command->add_option("--broker", options->broker,
                        "The broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (needed, here or in --config)")
        ->type_name("URL")
        ->check(BrokerUrlCheck());
    // Left empty, the prefix is made up in Topics(), which runs the same check again since a
    // default never passes this validator.
    command->add_option("--prefix", options->prefix, "The topic prefix (default: orvo/<hostname>)")
        ->type_name("TOPIC")
        ->check(TopicPrefix());
    // The default is "orvo-bridge-" plus the prefix as one topic level, so two bridges on one
    // prefix need ids of their own: a broker closes the older connection when a second arrives
    // with the same id.
    command->add_option("--client-id", options->clientId,
                        "The MQTT client id, which names the persistent session (default: from the prefix)")
        ->type_name("ID")
        ->check(MqttString());
    // Applies to the device events; the status and the command diagnostics go out at QoS 1
    // whatever is given here.
    command->add_option("--qos", options->qos, "QoS of the events")->capture_default_str()->check(WholeNumber(0, 2));
    // A single event dropped from a full queue makes the exit code 1, even if all the rest is
    // delivered.
    command->add_option("--queue", options->queue, "Events kept while the broker is unreachable; then the oldest go")
        ->type_name("N")
        ->capture_default_str()
        ->check(WholeNumber(1, 100'000'000));
    // Counted from when the device session has closed, so the last "disconnected" states have this
    // time too.
    command->add_option("--flush-timeout", options->flushTimeout,
                        "On Ctrl-C, how long to keep delivering what is queued")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(Seconds(0, 3600));
    command->add_option("--ca-file", options->caFile,
                        "mqtts: the certificate authority to trust (default: the system's)")
        ->type_name("FILE")
        ->check(ReadableFile());
    command->add_option("--cert", options->certFile, "mqtts: this client's certificate")
        ->type_name("FILE")
        ->check(ReadableFile());
    command->add_option("--key", options->keyFile, "mqtts: this client's private key")
        ->type_name("FILE")
        ->check(ReadableFile());
    command->add_option("--username", options->username, "The user name for the broker")
        ->type_name("NAME")
        ->check(MqttString());
    command->add_option("--password-file", options->passwordFile,
                        "A file whose first line is the password (never on the command line)")
        ->type_name("FILE")
        ->check(ReadableFile());
    command->add_flag("--raw", options->raw, "Also publish every raw chunk (RawReceived)");
    command->add_flag("--clock", options->clock,
                      "Estimate each device's clock from its heartbeats: offset, drift and uncertainty on "
                      "heartbeats, the device's time on lines (as monitor --clock)");
    AddDurationOption(*command, options->duration);
    // Kept apart from BridgeOptions, since only the callback below needs the path.
    auto configFile = std::make_shared<std::string>();
    command->add_option("--config", *configFile, "Read options from this file; the command line wins over it")
        ->type_name("FILE")
        ->check(ReadableFile());
    // After the command line's options are in (CLI11 reads no file for a subcommand).
    command->parse_complete_callback([command, configFile, options] {
        if (!configFile->empty()) ApplyConfigFile(*command, *configFile);
        // Checked here and not by marking --broker as required, which would fail before the file
        // had a chance to supply it.
        if (options->broker.empty()) throw CLI::RequiredError("--broker");
    });
    return [options] { return RunBridge(*options); };
}

}  // namespace orvo
