// The orvo tool run as a process on the simulated bus.

#include "support/child_process.hpp"
#include "support/wait.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace orvo::test {
namespace {

using Json = nlohmann::json;
// The directory of the replay scripts, set by a macro when the tests are built. Uses append
// "/name", so it needs no slash at its end.
const std::string Data = ORVO_TEST_DATA;

// Splits at "\n" and drops it, so "a\nb\n" gives two lines, not three, and empty text gives none.
// A "\r" would stay in its line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The JSON Lines without hot-plug events, whose order against the rest is free.
std::vector<Json> DeviceEvents(const std::string& out) {
    std::vector<Json> events;
    for (const auto& line : Lines(out)) {
        // A line that isn't valid JSON throws here and fails the calling test, so each use also
        // checks that the output is pure JSON Lines.
        Json event = Json::parse(line);
        const auto name = event.at("event").get<std::string>();
        // `name` is a copy, so it stays valid when the event is moved away.
        if (name != "PnPDeviceAttached" && name != "PnPDeviceDetached") events.push_back(std::move(event));
    }
    return events;
}

// (event, id, data or time)
using Seen = std::tuple<std::string, int, std::string>;

// Leaves out seq, ts and the device's path, which may differ from run to run, so that two runs can
// be compared with ==. An event without an id gets 0, and one with neither data nor time gets an
// empty text.
Seen Summary(const Json& event) {
    std::string text;
    if (event.contains("data")) text = event["data"].get<std::string>();
    if (event.contains("time")) text = event["time"].get<std::string>();
    return {event.at("event").get<std::string>(), event.value("id", 0), text};
}

// Looks for the needle anywhere, not only as a whole line. A caller that means a line's start or
// end puts the "\n" into the needle itself.
bool HasLine(const std::string& out, const std::string& needle) { return out.find(needle) != std::string::npos; }

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& out, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++count;
    return count;
}

// Keeps the printed order, which the callers compare as well as the content.
std::vector<Seen> DeviceEventSummaries(const std::string& out) {
    std::vector<Seen> seen;
    for (const auto& event : DeviceEvents(out)) seen.push_back(Summary(event));
    return seen;
}

// Binary mode keeps every byte as it is in the file. A file that can't be opened gives an empty
// string, so a missing recording shows up as a failed check on its text.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What data/session.orvo plays, as device events.
const std::vector<Seen>& SessionEvents() {
    // The heartbeat is split over two reads, "ORVO: 4710" and "94000\r", and must still give one
    // event: 471094000 tenths of a millisecond are 47109.4 s, which is 13:05:09.4. A "\n" behind
    // "\r" in the same read belongs to the line end, as in "AB\r\n", but one that opens the next
    // read stays in the line, as in "\nF". The last "O" is a line though no "\r" follows it.
    static const std::vector<Seen> expected{
        {"DeviceConnected", 1, ""},
        {"RawReceived", 1, "START\r"},
        {"LineReceived", 1, "START"},
        {"RawReceived", 1, "ORVO: 4710"},
        {"RawReceived", 1, "94000\r"},
        {"HeartbeatReceived", 1, "13:05:09.4"},
        {"RawReceived", 1, "ORVO: 12x4\r"},  // a bad heartbeat: nothing else
        {"RawReceived", 1, "AB\r\n"},
        {"LineReceived", 1, "AB"},
        {"RawReceived", 1, "E\r"},
        {"LineReceived", 1, "E"},
        {"RawReceived", 1, "\nF\r"},
        {"LineReceived", 1, "\nF"},
        {"RawReceived", 1, "\x01\xc3\xbf\r"},  // byte 0xFF is code point U+00FF
        {"LineReceived", 1, "\x01\xc3\xbf"},
        {"Diagnostic", 1, ""},  // the failed read of @status
        {"RawReceived", 1, "O"},
        {"LineReceived", 1, "O"},
        {"DeviceDisconnected", 1, ""},
    };
    return expected;
}

TEST(OrvoProcess, ReplayScriptPlaysIntoJsonLines) {
    // --raw adds the RawReceived events, which show how the bytes were cut into reads; without it
    // the list in SessionEvents would not match.
    const auto result = RunOrvo({"monitor", "--replay", Data + "/session.orvo", "--json", "--raw"}, kProcessDeadline);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(DeviceEventSummaries(result.out), SessionEvents());
    // The unplug is reported by hot-plug too, and the run waits for that.
    EXPECT_EQ(Count(result.out, R"({"event":"PnPDeviceDetached","ts":")"), 1u) << result.out;
    // The replayed device is there without an attach event, so its hot-plug trace is the one
    // detach.
    EXPECT_EQ(Count(result.out, "PnPDeviceAttached"), 0u);

    // Exact shape: key order, \u00XX for every control byte and every byte above 0x7E.
    const std::regex ts(R"re("ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"\}$)re");
    // The pattern ends in $, so it is tried on one line at a time. It makes ts the last key and
    // asks for milliseconds and a numeric UTC offset.
    for (const auto& line : Lines(result.out)) EXPECT_TRUE(std::regex_search(line, ts)) << line;
    const auto hasShape = [&](const std::string& pattern) { return std::regex_search(result.out, std::regex(pattern)); };
    EXPECT_TRUE(hasShape(R"re(\{"event":"RawReceived","id":1,"seq":\d+,"data":"\\u0001\\u00ff\\u000d","ts":")re"))
        << result.out;
    EXPECT_TRUE(hasShape(R"re(\{"event":"HeartbeatReceived","id":1,"seq":\d+,"time":"13:05:09\.4","ts":")re"));
    // DeviceConnected says which physical device the id is.
    EXPECT_TRUE(hasShape(R"re(\{"event":"DeviceConnected","id":1,"seq":1,"vendor":"16d0","product":"0f1e",)re"
                         R"re("serial":"[^"]+","path":"[^"]+","ts":")re"))
        << result.out;

    // The device's events are numbered 1, 2, 3... in the order printed; hot-plug events
    // and diagnostics have no seq.
    std::uint64_t expectedSeq = 0;
    for (const auto& line : Lines(result.out)) {
        const Json event = Json::parse(line);
        // Hot-plug events are known by their missing id. A Diagnostic has an id, so it must be
        // picked out by name, or it would use up a number and shift all later ones.
        if (!event.contains("id") || event.at("event") == "Diagnostic") {
            EXPECT_FALSE(event.contains("seq")) << line;
            continue;
        }
        // Counted up before the comparison, so the first device event must carry 1. A gap, a
        // repeat or a swap shows at the line where it happens.
        EXPECT_EQ(event.at("seq").get<std::uint64_t>(), ++expectedSeq) << line;
    }
}

TEST(OrvoProcess, BadReplayScriptIsNamedAndNothingPlays) {
    const std::string script = Data + "/bad_escape.orvo";
    const auto result = RunOrvo({"monitor", "--replay", script, "--json"}, kProcessDeadline);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // The "\n" is a literal of its own because the raw string would keep it as a backslash and an
    // n.
    EXPECT_EQ(result.err, "orvo: " + script + R"(:4: bad escape '\q' (known: \r \n \t \\ \0 \xHH))" "\n");
}

TEST(OrvoProcess, SendReachesEveryDeviceAndPrintsEachReply) {
    // The count should end this run, once each of the two devices has replied. The wait of 60000
    // is only the upper limit, long enough for a slow machine.
    const auto all = RunOrvo({"send", "--simulate", "2", "--json", "--wait", "60000", "--count", "2", "PING"}, kProcessDeadline);
    ASSERT_EQ(all.exitCode, 0) << all.err;
    std::vector<Seen> replies;
    for (const auto& event : DeviceEvents(all.out)) replies.push_back(Summary(event));
    // The two devices may answer in either order. Sorting the tuples puts equal events in order of
    // id, so the comparison doesn't depend on who was first.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<Seen>{{"LineReceived", 1, "O"}, {"LineReceived", 2, "O"}}));

    const auto one =
        RunOrvo({"send", "--simulate", "2", "--device", "2", "--wait", "60000", "--count", "1", "PING"}, kProcessDeadline);
    ASSERT_EQ(one.exitCode, 0) << one.err;
    // regex_match covers the whole output: one line from device 2, and nothing from device 1 or
    // about the connections.
    EXPECT_TRUE(std::regex_match(one.out, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} LineReceived #2 "O"\n)"))) << one.out;

    // Two devices are simulated, so #9 can't exist. That is a failure of the run, exit code 1, not
    // a usage error, which would be 2.
    const auto missing = RunOrvo({"send", "--simulate", "2", "--device", "9", "PING"}, kProcessDeadline);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "orvo: no connected device #9\n");
}

TEST(OrvoProcess, MonitorSendsTypedLinesAndOutlivesTheEndOfInput) {
    ChildProcess monitor({kTool, "monitor", "--simulate", "1", "--json"}, /*pipeStdin=*/true);
    // Typing starts only after the connection is reported, so that the lines have a device to go
    // to.
    ASSERT_TRUE(monitor.WaitForOutput([](const auto& out) { return HasLine(out, R"("DeviceConnected")"); }, kProcessDeadline))
        << monitor.Stderr();
    // The last line has no line end: it is sent at the end of input all the same.
    monitor.WriteStdin("HELLO\nBYE");
    // Closing the pipe is what completes "BYE"; while it stays open, more characters could still
    // follow.
    monitor.CloseStdin();
    // One reply for each typed line, so two mean that "BYE" was sent as well. The needle relies on
    // the key order, and its comma keeps id 1 from matching id 10.
    EXPECT_TRUE(monitor.WaitForOutput(
        [](const auto& out) { return Count(out, R"("event":"LineReceived","id":1,)") == 2; }, kProcessDeadline))
        << monitor.Stdout();
    // Input has ended, the monitor goes on: more heartbeats come.
    const auto heartbeats = Count(monitor.Stdout(), "HeartbeatReceived");
    EXPECT_TRUE(monitor.WaitForOutput(
        [&](const auto& out) { return Count(out, "HeartbeatReceived") >= heartbeats + 2; }, kProcessDeadline))
        << monitor.Stdout();
    monitor.Signal(SIGTERM);
    // Exit code 0 means that the tool handled SIGTERM and ended by itself; a process killed by the
    // signal would have no exit code of its own.
    EXPECT_EQ(monitor.WaitForExit(kProcessDeadline), 0) << monitor.Stderr();
}

// A device 2.5 s ahead that gains 300 ppm, a heartbeat every 20 ms: the heartbeats tell
// offset, drift and uncertainty, the reply to a typed line its device time.
TEST(OrvoProcess, MonitorClockShowsOffsetDriftAndDeviceTime) {
    ChildProcess monitor({kTool, "monitor", "--simulate", "1", "--json", "--clock", "--sim-offset", "2.5", "--sim-drift",
                          "300", "--sim-jitter", "1", "--sim-interval", "0.02"},
                         /*pipeStdin=*/true);
    // At one heartbeat every 20 ms, 30 of them take about 0.6 s. They give the clock estimate
    // enough samples before the line is typed.
    ASSERT_TRUE(monitor.WaitForOutput([](const auto& out) { return Count(out, "HeartbeatReceived") >= 30; }, kProcessDeadline))
        << monitor.Stderr();
    monitor.WriteStdin("PING\n");
    ASSERT_TRUE(monitor.WaitForOutput([](const auto& out) { return HasLine(out, R"("LineReceived")"); }, kProcessDeadline))
        << monitor.Stdout();
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(kProcessDeadline), 0) << monitor.Stderr();
    std::optional<Json> heartbeat;
    for (const auto& event : DeviceEvents(monitor.Stdout())) {
        const auto name = event.at("event").get<std::string>();
        // Overwritten by each heartbeat: at a reply it holds the one printed just before, and
        // after the loop the last of the run, whose estimate rests on the most samples.
        if (name == "HeartbeatReceived") heartbeat = event;
        if (name != "LineReceived") continue;
        // A reply without an earlier heartbeat has nothing to be compared with, so the test stops
        // here rather than read an empty optional.
        ASSERT_TRUE(heartbeat);
        // The reply follows a heartbeat closely: its device time is past that heartbeat's.
        const auto& time = (*heartbeat)["time"].get<std::string>();
        // Turns "HH:MM:SS.f" into milliseconds since midnight: 13:05:09.4 is ((13 * 60 + 5) * 60 +
        // 9.4) * 1000 = 47109400.
        const double heartbeatMs =
            ((std::stoi(time.substr(0, 2)) * 60 + std::stoi(time.substr(3, 2))) * 60 + std::stod(time.substr(6))) * 1000;
        const double deviceMs = event.at("device_time").get<double>();
        // Brings the difference into the range from -12 h to +12 h, so a midnight between the two
        // does no harm. With the heartbeat at 86399990 and the reply at 40, the plain difference
        // is -86399950; adding a day and a half gives 43200050, fmod leaves that as it is, and
        // taking off the half day gives 50. The day is added first because fmod keeps the sign of
        // a negative value. The reply may lie up to 100 ms before the heartbeat.
        EXPECT_GT(std::fmod(deviceMs - heartbeatMs + 86'400'000 + 43'200'000, 86'400'000) - 43'200'000, -100) << event;
    }
    ASSERT_TRUE(heartbeat);
    // A device that is ahead has a positive offset. At 300 ppm the drift adds only 0.3 ms per
    // second, so even a slow run stays well within 50 ms of the 2500 set above.
    EXPECT_NEAR(heartbeat->at("offset_ms").get<double>(), 2500, 50) << *heartbeat;
    // The drift need only be there as a number. A run this short, with jitter, is too little to
    // hold it to a value near 300.
    EXPECT_TRUE(heartbeat->at("drift_ppm").is_number()) << *heartbeat;
    EXPECT_GT(heartbeat->at("uncertainty_ms").get<double>(), 0) << *heartbeat;
}

TEST(OrvoProcess, ATypedLineOver64KiBIsRefused) {
    ChildProcess monitor({kTool, "monitor", "--simulate", "1", "--json"}, /*pipeStdin=*/true);
    ASSERT_TRUE(monitor.WaitForOutput([](const auto& out) { return HasLine(out, R"("DeviceConnected")"); }, kProcessDeadline));
    // 65537 characters, one more than the limit. The PING behind them shows that only the long
    // line is dropped, up to its line end, and that reading goes on after it.
    monitor.WriteStdin(std::string(64 * 1024 + 1, 'x') + "\nPING\n");
    const std::string reply = R"("event":"LineReceived","id":1,)";
    ASSERT_TRUE(monitor.WaitForOutput([&](const auto& out) { return HasLine(out, reply); }, kProcessDeadline));
    // Two heartbeats later no second reply has come: the long line was not sent.
    const auto heartbeats = Count(monitor.Stdout(), "HeartbeatReceived");
    // The heartbeats serve as a clock here: they show that the device and the output are still
    // running while no reply comes, which a fixed sleep would not.
    ASSERT_TRUE(monitor.WaitForOutput(
        [&](const auto& out) { return Count(out, "HeartbeatReceived") >= heartbeats + 2; }, kProcessDeadline));
    EXPECT_EQ(Count(monitor.Stdout(), reply), 1u) << monitor.Stdout();
    monitor.Signal(SIGTERM);
    EXPECT_EQ(monitor.WaitForExit(kProcessDeadline), 0);
    // The whole of stderr is compared, so the refusal must be reported exactly once and with
    // nothing else.
    EXPECT_EQ(monitor.Stderr(), "orvo: a typed line longer than 65536 bytes was not sent\n");
}

TEST(OrvoProcess, EndOfInputDoesNotEndTheRun) {
    // As a service manager, cron or ssh run it: standard input is /dev/null.
    const auto result = RunOrvo({"monitor", "--simulate", "2", "--duration", "3", "--json"}, kProcessDeadline);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Count(result.out, R"("event":"DeviceConnected")"), 2u) << result.out;
    // Four heartbeats from two devices are about two each. A run that stopped at the end of its
    // input, which comes at once here, would not get that far; the duration has to end it.
    EXPECT_GE(Count(result.out, R"("event":"HeartbeatReceived")"), 4u) << result.out;
}

TEST(OrvoProcess, CtrlCEndsCleanly) {
    ChildProcess monitor({kTool, "monitor", "--simulate", "2", "--no-input"});
    // Device 2 is waited for, so both devices are up when the signal comes. The space after #2
    // keeps the needle from matching a longer number.
    ASSERT_TRUE(monitor.WaitForOutput([](const auto& out) { return HasLine(out, "HeartbeatReceived #2 "); }, kProcessDeadline))
        << monitor.Stderr();
    monitor.Signal(SIGINT);
    EXPECT_EQ(monitor.WaitForExit(kProcessDeadline), 0) << monitor.Stderr();
    const auto lines = Lines(monitor.Stdout());
    ASSERT_GE(lines.size(), 2u);
    // Lines has removed the line end, so the pattern covers the whole line. It also fixes that
    // device 1 is the first thing printed.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} DeviceConnected #1  16d0:0f1e .* serial SIM1)")))
        << lines[0];
    // The text form gives the time of day to a tenth of a second, as the JSON form does, and ends
    // the line there.
    EXPECT_TRUE(std::regex_search(monitor.Stdout(), std::regex(R"(HeartbeatReceived #2 \d\d:\d\d:\d\d\.\d\n)")));
}

TEST(OrvoProcess, CountEndsTheRunAfterExactlyThatManyEvents) {
    const auto result = RunOrvo({"monitor", "--simulate", "2", "--count", "3", "--json", "--no-input"}, kProcessDeadline);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto lines = Lines(result.out);
    // The count covers connections as well as data: two of the three events are DeviceConnected.
    // The third isn't checked, since it may come from either device.
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(Summary(Json::parse(lines[0])), Seen("DeviceConnected", 1, ""));
    EXPECT_EQ(Summary(Json::parse(lines[1])), Seen("DeviceConnected", 2, ""));
}

TEST(OrvoProcess, DurationEndsTheRun) {
    const auto result = RunOrvo({"monitor", "--simulate", "1", "--duration", "0.2", "--no-input"}, kProcessDeadline);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Even a run of 0.2 s has to report the device that is present at its start.
    EXPECT_TRUE(HasLine(result.out, "DeviceConnected #1")) << result.out;
}

TEST(OrvoProcess, ListShowsTheConnections) {
    const auto text = RunOrvo({"list", "--simulate", "2"}, kProcessDeadline);
    ASSERT_EQ(text.exitCode, 0) << text.err;
    // In these patterns "." doesn't match a line end, so each ".*" stays within its line and the
    // output must be exactly these three lines.
    EXPECT_TRUE(std::regex_match(text.out, std::regex("2 attached, 2 connected\n"
                                                      "#1  16d0:0f1e .* serial SIM1\n"
                                                      "#2  16d0:0f1e .* serial SIM2\n")))
        << text.out;

    const auto json = RunOrvo({"list", "--simulate", "1", "--json"}, kProcessDeadline);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // The list is one JSON document, so the whole output is parsed at once, unlike the monitor's
    // one object per line.
    const auto list = Json::parse(json.out);
    EXPECT_EQ(list.at("attached"), 1);
    EXPECT_EQ(list.at("connected"), 1);
    ASSERT_EQ(list.at("devices").size(), 1u);
    EXPECT_EQ(list["devices"][0].at("id"), 1);
    // The ids are strings of four hex digits, not numbers, which keeps the leading zero of "0f1e".
    EXPECT_EQ(list["devices"][0].at("vendor_id"), "16d0");
    EXPECT_EQ(list["devices"][0].at("product_id"), "0f1e");
    EXPECT_EQ(list["devices"][0].at("serial"), "SIM1");
}

TEST(OrvoProcess, BadUsageExitsWith2AndHelpWith0) {
    // In order: no subcommand, an unknown option, send without a command to send, a device count
    // below the minimum, and a count that isn't a number.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"monitor", "--bogus"}, {"send"}, {"monitor", "--simulate", "0"}, {"monitor", "--count", "x"}}) {
        const auto result = RunOrvo(args, kProcessDeadline);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_FALSE(result.err.empty());
    }
    for (const char* command : {"list", "monitor", "send"}) {
        const auto help = RunOrvo({command, "--help"}, kProcessDeadline);
        EXPECT_EQ(help.exitCode, 0);
        // Help that was asked for goes to standard output, while the usage errors above are
        // reported on standard error.
        EXPECT_TRUE(HasLine(help.out, "--simulate")) << help.out;
    }
}

TEST(OrvoProcess, ReplayFromStandardInput) {
    const auto result =
        RunOrvoWithInput({"monitor", "--replay", "-", "--json", "--raw"}, FileText(Data + "/session.orvo"), kProcessDeadline);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The same list as for the file, so a script that comes through a pipe must give the same
    // events and be cut into the same reads.
    EXPECT_EQ(DeviceEventSummaries(result.out), SessionEvents());
}

TEST(OrvoProcess, EndlessReplayInputIsAClearErrorInBoundedMemory) {
    // An ordinary replay gives the memory use to compare with, since what a process needs at rest
    // depends on how it was built.
    const auto baseline = RunOrvo({"monitor", "--replay", Data + "/session.orvo"}, kProcessDeadline);
    ASSERT_EQ(baseline.exitCode, 0) << baseline.err;

    // /dev/zero never ends and holds no line end, so its first line would grow without limit. The
    // reader has to give up at the line limit instead of waiting for the end.
    const auto zero = RunOrvo({"monitor", "--replay", "/dev/zero"}, kProcessDeadline);
    EXPECT_EQ(zero.exitCode, 2);
    EXPECT_EQ(zero.err, "orvo: /dev/zero:1: a line longer than 65536 bytes (is this a replay script?)\n");
    // Both values are in KiB, so the margin is 16 MiB: far more than a line of 64 KiB needs, and
    // far less than reading on would take.
    EXPECT_LT(zero.maxRssKiB, baseline.maxRssKiB + 16 * 1024) << "baseline " << baseline.maxRssKiB << " KiB";
}

TEST(OrvoProcess, OutputThatCannotBeWrittenIsAnError) {
    // Every write to /dev/full fails with ENOSPC, which is where the message's last part comes
    // from. The duration is only there to end a run that didn't notice the failure.
    const auto full = RunOrvoTo({"monitor", "--simulate", "1", "--duration", "30"}, "/dev/full", kProcessDeadline);
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, "orvo: cannot write to standard output: No space left on device\n");
}

TEST(OrvoProcess, SendToADeviceThatTakesNoWritesFails) {
    // With --wait 0 no reply is waited for, so the failure can only come from delivering the
    // command.
    const auto result = RunOrvo({"send", "--replay", Data + "/stalled_device.orvo", "--wait", "0", "PING"}, kProcessDeadline);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(HasLine(result.err, "orvo: device #1 did not take the command\n")) << result.err;
}

// Ctrl-C is heard at once also where the run is blocked: on a write into a device that
// takes none (500 ms each, so the five lines behind it would take 2.5 s), or on a replay
// FIFO that nobody writes. The bound leaves room for a loaded machine's exit of a
// sanitized process.
TEST(OrvoProcess, CtrlCEndsBlockedRunsAtOnce) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("orvo-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "script.fifo").string();
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does so here. mkfifo fails if the name is already taken.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string typed;     // sent to standard input once connected
        std::string blockedOn;  // printed once the run is in the blocked state
    };
    // In the first case the block is proved by the failed write of "A", which leaves "B" to "F"
    // waiting. In the second, DeviceConnected is printed although the script can't be read yet, so
    // the same text serves for both waits.
    const std::vector<Case> cases{
        {"typed lines into a device that takes no writes",
         {kTool, "monitor", "--replay", Data + "/stalled_device.orvo", "--json"},
         "A\nB\nC\nD\nE\nF\n",
         R"("event":"Diagnostic","kind":"WriteFailed","id":1)"},
        {"a replay FIFO nobody writes", {kTool, "monitor", "--replay", fifo, "--json"}, "", R"("DeviceConnected")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess monitor(c.args, /*pipeStdin=*/true);
        ASSERT_TRUE(monitor.WaitForOutput([](const auto& out) { return HasLine(out, R"("DeviceConnected")"); }, kProcessDeadline))
            << monitor.Stderr();
        monitor.WriteStdin(c.typed);
        ASSERT_TRUE(monitor.WaitForOutput([&](const auto& out) { return HasLine(out, c.blockedOn); }, kProcessDeadline))
            << monitor.Stdout() << monitor.Stderr();
        // The clock starts only when the run is known to be blocked, so starting the process and
        // connecting don't count.
        const auto start = std::chrono::steady_clock::now();
        monitor.Signal(SIGINT);
        EXPECT_EQ(monitor.WaitForExit(kProcessDeadline), 0) << monitor.Stderr();
        // 1500 ms is less than the 2.5 s that the five waiting lines would take, so a run that
        // works them off before it ends fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
    std::filesystem::remove_all(dir);
}

// A recording replays as the same data events in the same order.
TEST(OrvoProcess, RecordingReplaysAsTheSameEvents) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvo-record-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string source = Data + "/record_source.orvo";
    const std::string recording = (dir / "recording.orvo").string();

    // No duration or count is given: the recording ends when the replayed device is unplugged.
    const auto recorded = RunOrvo({"record", recording, "--replay", source}, kProcessDeadline);
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const std::string script = FileText(recording);
    EXPECT_TRUE(script.starts_with("# orvo record of device #1  16d0:0f1e ")) << script;
    EXPECT_TRUE(script.ends_with("\n@unplug\n")) << script;
    // Progress on stderr: which device into which file, then what the script holds.
    EXPECT_TRUE(HasLine(recorded.err, "orvo: recording device #1 (16d0:0f1e ")) << recorded.err;
    EXPECT_TRUE(HasLine(recorded.err, " into " + recording + "; Ctrl-C to stop\n")) << recorded.err;
    EXPECT_TRUE(recorded.err.ends_with("orvo: recorded 12 reads (90 bytes from the device) into " + recording + "\n"))
        << recorded.err;
    // A failed read is recorded as the library reports it (a run of them in one report).
    EXPECT_TRUE(HasLine(script, "\n@status 0xE0002007\n")) << script;
    // The pause before it is recorded; its length only roughly, since a late read of
    // the chunk before it (a loaded machine) shortens the gap.
    EXPECT_TRUE(std::regex_search(script, std::regex(R"(\n@sleep \d+\nBIB 42\\r\n)"))) << script;

    // Both runs use --raw, so the comparison covers where each read was cut and not only the lines
    // put together from them.
    const auto original = RunOrvo({"monitor", "--replay", source, "--json", "--raw"}, kProcessDeadline);
    const auto replayed = RunOrvo({"monitor", "--replay", recording, "--json", "--raw"}, kProcessDeadline);
    ASSERT_EQ(original.exitCode, 0) << original.err;
    ASSERT_EQ(replayed.exitCode, 0) << replayed.err;
    const auto events = DeviceEventSummaries(original.out);
    EXPECT_EQ(DeviceEventSummaries(replayed.out), events);
    // Two runs could also agree by both missing something. These two checks make sure that the
    // source really gave a heartbeat and a line that begins with "\n".
    EXPECT_EQ(std::count(events.begin(), events.end(), Seen("HeartbeatReceived", 1, "13:05:09.4")), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), Seen("LineReceived", 1, "\nCD")), 1);
    std::filesystem::remove_all(dir);
}

TEST(OrvoProcess, UdevRuleForTheSeatOrAGroup) {
    // The second id is given as "A" on purpose: the rule and the suggested command must both show
    // it as four lower-case digits, 000a.
    const auto seat = RunOrvo({"udev-rule", "16d0:0f1e,1209:A"}, kProcessDeadline);
    ASSERT_EQ(seat.exitCode, 0) << seat.err;
    EXPECT_TRUE(HasLine(seat.out, "\nATTR{idVendor}==\"16d0\", ATTR{idProduct}==\"0f1e\", TAG+=\"uaccess\"\n"))
        << seat.out;
    EXPECT_TRUE(HasLine(seat.out, "\nATTR{idVendor}==\"1209\", ATTR{idProduct}==\"000a\", TAG+=\"uaccess\"\n"));
    EXPECT_TRUE(HasLine(seat.out, "orvo udev-rule 16d0:0f1e,1209:000a | sudo tee /etc/udev/rules.d/70-orvo-usb.rules"));

    const auto group = RunOrvo({"udev-rule", "16d0:0f1e", "--group", "plugdev"}, kProcessDeadline);
    ASSERT_EQ(group.exitCode, 0) << group.err;
    EXPECT_TRUE(HasLine(group.out,
                        "\nATTR{idVendor}==\"16d0\", ATTR{idProduct}==\"0f1e\", GROUP=\"plugdev\", MODE=\"0660\"\n"))
        << group.out;
    // A group takes the place of the seat's access tag; the two are not combined.
    EXPECT_FALSE(HasLine(group.out, "TAG+="));

    // An id without a product, and a group name with a quote in it, which would end the quoted
    // value in the rule too early.
    for (const auto& args : std::vector<std::vector<std::string>>{{"udev-rule", "16d0"},
                                                                   {"udev-rule", "16d0:0f1e", "--group", "a\"b"}}) {
        const auto bad = RunOrvo(args, kProcessDeadline);
        EXPECT_EQ(bad.exitCode, 2);
        // Nothing may reach standard output, since the suggested command pipes it straight into
        // the rules file.
        EXPECT_TRUE(bad.out.empty());
    }
}

TEST(OrvoProcess, OptionErrorsNameTheCulprit) {
    // The messages stand here without the "orvo: " and the line end that the loop adds. The escape
    // byte in "1\x1b[31m" must be printed as the text \x1b, so that an argument can't change the
    // terminal's colours. "nan" and "inf" are refused by the range check, though common number
    // parsers accept them. An unreadable script is named by its path, without the subcommand.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"frobnicate"}, "unknown subcommand 'frobnicate' (see orvo --help)"},
        {{"monitor", "--bogus"}, "monitor: unknown option '--bogus' (see orvo monitor --help)"},
        {{"monitor", "--simulate", "x"}, "monitor: --simulate: not a number: 'x'"},
        {{"list", "--simulate", "1\x1b[31m"}, "list: --simulate: not a number: '1\\x1b[31m'"},
        {{"monitor", "--count", "0"}, "monitor: --count: must be from 1 to 1000000000, not '0'"},
        {{"monitor", "--duration", "nan"}, "monitor: --duration: must be a number of seconds from 0.001 to 1000000000, not 'nan'"},
        {{"monitor", "--duration", "inf"}, "monitor: --duration: must be a number of seconds from 0.001 to 1000000000, not 'inf'"},
        {{"monitor", "--replay", ""}, "monitor: --replay: needs a file name, not ''"},
        {{"monitor", "--replay", "/nonexistent/x.orvo"},
         "/nonexistent/x.orvo: cannot open the replay script: No such file or directory"},
    };
    for (const auto& [args, message] : cases) {
        const auto result = RunOrvo(args, kProcessDeadline);
        EXPECT_EQ(result.exitCode, 2) << message;
        EXPECT_EQ(result.err, "orvo: " + message + "\n");
    }
    const auto version = RunOrvo({"--version"}, kProcessDeadline);
    EXPECT_EQ(version.exitCode, 0);
    // Two lines, the tool's version and the library's, with the numbers left open so that a new
    // release doesn't break the test.
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(orvo \d+\.\d+\.\d+\nliborvousb \d+\.\d+\.\d+\n)")))
        << version.out;
}

// Help and version text go to standard output: one that cannot be written is an error.
TEST(OrvoProcess, HelpToAnUnwritableOutputFails) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"monitor", "--help"}, {"bridge", "--help"}, {"--version"}}) {
        SCOPED_TRACE(args.front());
        const auto result = RunOrvoTo(args, "/dev/full", kProcessDeadline);
        EXPECT_EQ(result.exitCode, 1);
        // Unlike the message for a monitor run that can't write, this one gives no system reason.
        EXPECT_EQ(result.err, "orvo: cannot write to standard output\n");
    }
}

TEST(OrvoProcess, DurationEndsARecording) {
    // "-" sends the script to standard output. No device is unplugged here, so the duration has to
    // end the recording.
    const auto result = RunOrvo({"record", "-", "--simulate", "1", "--duration", "0.5"}, kProcessDeadline);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The script's header comes first, so the progress messages must not be mixed into this
    // output.
    EXPECT_TRUE(result.out.starts_with("# orvo record of device #1")) << result.out;
}

// Where the process has read the file at `path` to, while it has it open.
std::optional<long> ReadPosition(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // With the error code, a process that is already gone gives an empty walk and so nullopt,
    // instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        // The link holds the absolute path that the kernel knows, so `path` must be spelled the
        // same way. A descriptor closed in the meantime gives an empty path, which doesn't match.
        if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        // The line looks like "pos:\t4096". Cutting off four characters leaves the tab, which stol
        // skips, and gives 4096.
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("pos:")) return std::stol(line.substr(4));
    }
    return std::nullopt;
}

// A replay file is checked whole before the run starts; Ctrl-C during the check ends
// it with 130, and nothing plays.
TEST(OrvoProcess, CtrlCBeforeTheRunStartedExits130) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvo-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string script = (dir / "long.orvo").string();
    {
        // The inner block closes the file, and so writes out its last part, before the tool opens
        // it.
        std::ofstream out(script);
        // Each line is 17 bytes in the file, as "\r" is written with two characters, but a chunk
        // of 15 bytes once read, which is within the limit of 16. The whole file is valid, so only
        // the signal can stop the check early.
        for (int i = 0; i < 1'500'000; ++i) out << "ABCDEFGHIJKLMN\\r\n";  // 25 MB: a check of a second or more
    }
    ChildProcess monitor({kTool, "monitor", "--replay", script, "--no-input"});
    // Reading the file, before anything has been printed: the check is under way.
    ASSERT_TRUE(Zarel::Testing::WaitUntil([&] { return ReadPosition(monitor.Pid(), script).value_or(0) > 0; },
                                          kProcessDeadline));
    monitor.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it. Once a monitor run has
    // started, the same signal ends it with 0.
    EXPECT_EQ(monitor.WaitForExit(kProcessDeadline), 130) << monitor.Stderr();
    EXPECT_EQ(monitor.Stdout(), "");
    std::filesystem::remove_all(dir);
}

// The device takes no writes, so the command is being delivered (500 ms) when the
// device's first line comes in: Ctrl-C then ends the run with 130.
TEST(OrvoProcess, SendInterruptedWhileDeliveringExits130) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvo-send-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string script = (dir / "stalled.orvo").string();
    // The unnamed stream closes the file at the end of this statement, before the tool starts.
    // @stall comes before READY, so writes are already blocked when the line arrives. The sleep of
    // an hour keeps the device connected, since the end of a script unplugs it.
    std::ofstream(script) << "@stall\nREADY\\r\n@sleep 3600000\n";
    ChildProcess send({kTool, "send", "--replay", script, "--wait", "0", "PING"});
    ASSERT_TRUE(send.WaitForOutput([](const auto& out) { return HasLine(out, "READY"); }, kProcessDeadline))
        << send.Stderr();
    // This has to arrive within the 500 ms of the write, so nothing slow may be put between the
    // wait and the signal.
    send.Signal(SIGINT);
    EXPECT_EQ(send.WaitForExit(kProcessDeadline), 130) << send.Stderr();
    // A delivery that the user broke off must not be reported as one that the device refused.
    EXPECT_FALSE(HasLine(send.Stderr(), "did not take the command")) << send.Stderr();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvo::test
