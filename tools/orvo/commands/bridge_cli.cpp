#include "commands/bridge_command.hpp"
#include "commands/options.hpp"
#include "commands/subcommands.hpp"

#include <memory>

namespace orvo {

SubcommandRunner AddBridgeCommand(CLI::App& app) {
    auto options = std::make_shared<BridgeOptions>();
    auto* command = app.add_subcommand(
        "bridge", "Publish every device's events to an MQTT broker and take commands from it");
    command->footer(
        "Topics below the prefix: status (retained online/offline), <device>/state (retained),\n"
        "<device>/<event> (JSON as orvo monitor --json prints it), <device>/diagnostic;\n"
        "commands: <device>/send to one device, send to all.\n"
        "Exit codes: 0 every event delivered, 1 a runtime failure or events lost, 2 bad usage,\n"
        "3 the broker host is unknown, refused the credentials, or TLS with it failed.");
    command->add_option("--simulate", options->bus.simulate,
                        "Use N virtual timing devices on the simulated bus instead of real ones")
        ->type_name("N")
        ->check(WholeNumber(1, 64));
    command->add_option("--replay", options->bus.replayPath,
                        "Play a replay script into one more virtual device (on the simulated bus)")
        ->type_name("FILE");
    command->add_option("--broker", options->broker, "The broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->type_name("URL")
        ->required();
    command->add_option("--prefix", options->prefix, "The topic prefix (default: orvo/<hostname>)")
        ->type_name("TOPIC");
    command->add_option("--client-id", options->clientId,
                        "The MQTT client id, which names the persistent session (default: from the prefix)")
        ->type_name("ID");
    command->add_option("--qos", options->qos, "QoS of the events")->capture_default_str()->check(WholeNumber(0, 2));
    command->add_option("--queue", options->queue, "Events kept while the broker is unreachable; then the oldest go")
        ->type_name("N")
        ->capture_default_str()
        ->check(WholeNumber(1, 100'000'000));
    command->add_option("--flush-timeout", options->flushTimeout,
                        "On Ctrl-C, how long to keep delivering what is queued")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(Seconds(0, 3600));
    command->add_option("--ca-file", options->caFile,
                        "mqtts: the certificate authority to trust (default: the system's)")
        ->type_name("FILE");
    command->add_option("--cert", options->certFile, "mqtts: this client's certificate")->type_name("FILE");
    command->add_option("--key", options->keyFile, "mqtts: this client's private key")->type_name("FILE");
    command->add_option("--username", options->username, "The user name for the broker")->type_name("NAME");
    command->add_option("--password-file", options->passwordFile,
                        "A file whose first line is the password (never on the command line)")
        ->type_name("FILE");
    command->add_flag("--raw", options->raw, "Also publish every raw chunk (RawReceived)");
    command->add_option("--duration", options->duration, "Stop after this many seconds")
        ->type_name("SECONDS")
        ->check(Seconds(0.001, 1e9));
    return [options] { return RunBridge(*options); };
}

}  // namespace orvo
