// orvo serve's hub and HTTP endpoints, through the HTTP library's own client.

#include "bridge/mqtt_client.hpp"
#include "serve/broker_view.hpp"
#include "serve/event_hub.hpp"
#include "serve/page_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace orvo::serve;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Builds a heartbeat with a fixed time stamp. The three clock fields go in together or not at all,
// so a call without an offset gives a heartbeat that says nothing about the clock. Drift and
// uncertainty are fixed at 1.5 and 0.5, the values the table test looks for.
Json Heartbeat(int id, const std::string& time, std::optional<double> offset = {}) {
    Json event{{"event", "HeartbeatReceived"}, {"id", id}, {"time", time}};
    if (offset) event.update({{"offset_ms", *offset}, {"drift_ppm", 1.5}, {"uncertainty_ms", 0.5}});
    event["ts"] = "2026-12-24T07:01:42.537+00:00";
    return event;
}

// The keys keep the order written here, because Json is the ordered kind. The event stream test
// compares the dumped text of such a line byte for byte, so a reordered key would fail it.
Json Line(int id, const std::string& data) {
    return {{"event", "LineReceived"}, {"id", id}, {"data", data}, {"ts", "2026-12-24T07:01:43.000+00:00"}};
}

// Serial and path follow from the id: 1 gives "SN1" and "usb:1-1".
Json Connected(int id) {
    return {{"event", "DeviceConnected"}, {"id", id}, {"vendor", "16d0"}, {"product", "0f1e"},
            {"serial", "SN" + std::to_string(id)}, {"path", "usb:1-" + std::to_string(id)},
            {"ts", "2026-12-24T07:01:40.000+00:00"}};
}

// Returns a pointer into the table passed in, or null if no row has the key. The table must
// outlive the pointer: a caller that keeps the row keeps the table in a variable first. Calls on a
// temporary table are fine within one expression, since the temporary lives until that expression
// ends; those calls also count on the row being there.
const Json* Row(const Json& devices, const std::string& key) {
    for (const auto& row : devices["devices"])
        if (row["key"] == key) return &row;
    return nullptr;
}

// ---- the hub

TEST(ServeHub, DeviceTableFollowsTheEvents) {
    EventHub hub;
    // The times are handed to the hub instead of slept through, so several seconds of device life
    // take no real time and the rates come out exact.
    const auto t0 = SteadyClock::now();
    hub.Publish("1", Connected(1), {}, t0);
    hub.Publish("1", Heartbeat(1, "07:01:44.9", 2498.96), {}, t0 + 100ms);
    // The last of the thirty lines comes at t0 + 3.9 s, so at t0 + 6 s all of them still lie
    // within the window the rate is taken over: 30 lines / 10 s = 3.0.
    for (int i = 0; i < 30; ++i) hub.Publish("1", Line(1, "L" + std::to_string(i)), {}, t0 + 1s + i * 100ms);
    const Json table = hub.Devices(t0 + 6s);
    const Json* row = Row(table, "1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["id"], 1);
    EXPECT_EQ((*row)["vendor"], "16d0");
    EXPECT_EQ((*row)["product"], "0f1e");
    EXPECT_EQ((*row)["serial"], "SN1");
    EXPECT_EQ((*row)["path"], "usb:1-1");
    EXPECT_EQ((*row)["connected"], true);
    EXPECT_EQ((*row)["connected_since"], "2026-12-24T07:01:40.000+00:00");
    EXPECT_EQ((*row)["last_line"], "L29");
    EXPECT_EQ((*row)["heartbeat_time"], "07:01:44.9");
    EXPECT_DOUBLE_EQ((*row)["offset_ms"].get<double>(), 2498.96);
    EXPECT_DOUBLE_EQ((*row)["drift_ppm"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ((*row)["uncertainty_ms"].get<double>(), 0.5);
    // 30 lines within the ten whole seconds before.
    EXPECT_DOUBLE_EQ((*row)["lines_per_second"].get<double>(), 3.0);
    // One connect, one heartbeat and thirty lines: ids start at 1 and each published event takes
    // the next one.
    EXPECT_EQ(table["last_event_id"], 32);

    // A disconnect must leave the row in the table and turn its flag off; if the row went away,
    // the lookup below would give null.
    hub.Publish("1", {{"event", "DeviceDisconnected"}, {"id", 1}, {"ts", "x"}}, {}, t0 + 5s);
    EXPECT_EQ((*Row(hub.Devices(t0 + 5s), "1"))["connected"], false);
}

TEST(ServeHub, StaleAfterThreeHeartbeatIntervals) {
    // The silence of each case lies just to one side of three times its interval. The
    // quarter-second case shows that the interval is taken from the device: 0.8 s is over 3 x 0.25
    // s, but far below three seconds. The ten-second case shows the same from the other side, as
    // 29 s would be far too long for a device with a one-second beat.
    struct Case {
        const char* name;
        std::chrono::milliseconds interval;
        std::chrono::milliseconds silence;  // after the last heartbeat
        bool stale;
    };
    const Case cases[] = {
        {"one second, silent for 2.9", 1000ms, 2900ms, false},
        {"one second, silent for 3.1", 1000ms, 3100ms, true},
        {"ten seconds, silent for 29", 10000ms, 29000ms, false},
        {"ten seconds, silent for 31", 10000ms, 31000ms, true},
        {"a quarter second, silent for 0.8", 250ms, 800ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventHub hub;
        const auto t0 = SteadyClock::now();
        hub.Publish("1", Connected(1), {}, t0);
        // Five beats at 0 to 4 intervals give the hub four equal gaps to learn the interval from;
        // the silence is then counted from the fifth.
        for (int i = 0; i < 5; ++i) hub.Publish("1", Heartbeat(1, "x"), {}, t0 + i * c.interval);
        const auto last = t0 + 4 * c.interval;
        EXPECT_EQ((*Row(hub.Devices(last + c.silence), "1"))["stale"], c.stale);
    }
    // A device that never sent a heartbeat is stale three nominal seconds after connecting.
    EventHub hub;
    const auto t0 = SteadyClock::now();
    hub.Publish("1", Connected(1), {}, t0);
    EXPECT_EQ((*Row(hub.Devices(t0 + 2s), "1"))["stale"], false);
    EXPECT_EQ((*Row(hub.Devices(t0 + 4s), "1"))["stale"], true);
}

TEST(ServeHub, ComputerOfflineMakesItsDevicesStale) {
    EventHub hub;
    DeviceFacts facts;
    facts.computer = "pc1";
    facts.level = "SN1";
    hub.SetComputer("pc1", true);
    // No connect event is published: a heartbeat alone is enough to make the device count as
    // connected while its computer is online.
    hub.Publish("pc1/SN1", Heartbeat(1, "x"), facts);
    EXPECT_EQ((*Row(hub.Devices(SteadyClock::now()), "pc1/SN1"))["stale"], false);
    EXPECT_EQ(hub.ConnectedKeys(), std::vector<std::string>{"pc1/SN1"});
    hub.SetComputer("pc1", false);
    // The row stays in the table with its flag off, whereas the list of connected keys drops the
    // device altogether.
    EXPECT_EQ((*Row(hub.Devices(SteadyClock::now()), "pc1/SN1"))["connected"], false);
    EXPECT_TRUE(hub.ConnectedKeys().empty());
}

TEST(ServeHub, BufferAndTableAreBounded) {
    HubLimits limits;
    limits.events = 100;
    limits.bytes = 4000;
    limits.devices = 3;
    EventHub hub(limits);
    // The keys go round 1, 2, 3 and so just fill the table. Each event is 98 characters of JSON,
    // so a hundred of them would come to 9800: the limit of 4000 bytes is reached well before the
    // limit of 100 events.
    for (int i = 0; i < 1000; ++i) hub.Publish(std::to_string(i % 3 + 1), Line(1, std::string(20, 'x')));
    EXPECT_LE(hub.HeldEvents(), 100u);
    EXPECT_LE(hub.HeldBytes(), 4000u);
    // Ids count what was published, not what is still held, so dropping old events from the buffer
    // neither resets nor reuses them. The refused publish below returns 0, which is no event's id
    // because the first one is 1.
    EXPECT_EQ(hub.LastId(), 1000u);
    // A fourth device does not get into the table, nor its events into the buffer.
    EXPECT_EQ(hub.Publish("4", Line(4, "x")), 0u);
    // The newcomer is turned away; none of the three known devices is pushed out to make room for
    // it.
    EXPECT_EQ(hub.Devices(SteadyClock::now())["devices"].size(), 3u);
    // A long line is cut for the table (the event keeps it whole).
    hub.Publish("1", Line(1, std::string(5000, 'y')));
    // This event is longer than the whole buffer may hold, yet the table row must still take its
    // text, cut to exactly the limit.
    EXPECT_EQ((*Row(hub.Devices(SteadyClock::now()), "1"))["last_line"].get<std::string>().size(), limits.lineText);
}

TEST(ServeHub, ReadsFromTheCursorAndCountsWhatIsGone) {
    HubLimits limits;
    limits.events = 10;
    EventHub hub(limits);
    // With room for ten, events 16 to 25 are left of the 25, and 1 to 15 are gone. The cases below
    // are worked out from these numbers.
    for (int i = 1; i <= 25; ++i) hub.Publish("1", Line(1, std::to_string(i)));
    const auto soon = SteadyClock::now() + 1s;
    struct Case {
        const char* name;
        // The last id the reader already has, so reading goes on with the one after it.
        std::optional<std::uint64_t> cursor;
        std::uint64_t missed;
        std::uint64_t first;
        bool restarted;
    };
    // Cursor 5 wants 6 next, but 16 is the oldest held: 6 to 15 are missed, which makes 10. Cursor
    // 15 wants 16 and misses nothing. Cursor 99 is beyond the newest id, 25, so it can't come from
    // this hub's numbering; the read starts over at the oldest and reports a restart instead of a
    // count. Without a cursor nothing counts as missed, although 1 to 15 are gone.
    const Case cases[] = {
        {"no cursor: the oldest held", std::nullopt, 0, 16, false},
        {"inside the buffer", 20, 0, 21, false},
        {"just before it", 15, 0, 16, false},
        {"older than it", 5, 10, 16, false},
        {"from an earlier run", 99, 0, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = hub.Read(c.cursor, 100, soon);
        EXPECT_EQ(batch.missed, c.missed);
        EXPECT_EQ(batch.restarted, c.restarted);
        ASSERT_FALSE(batch.events.empty());
        EXPECT_EQ(batch.events.front().id, c.first);
        EXPECT_EQ(batch.events.back().id, 25u);
    }
    // Five events, 21 to 25, are waiting; the second argument caps the batch at two.
    EXPECT_EQ(hub.Read(std::uint64_t{20}, 2, soon).events.size(), 2u);
    // Nothing new: the read waits until the deadline, and a close ends it at once.
    EXPECT_TRUE(hub.Read(std::uint64_t{25}, 100, SteadyClock::now() + 10ms).events.empty());
    // The close may come before or during the read, and both must report closed. Running into the
    // deadline would not do, as the check is on the flag and not on an empty batch. The hub stays
    // closed afterwards, so this has to be the last step of the test.
    std::thread closer([&] { hub.Close(); });
    EXPECT_TRUE(hub.Read(std::uint64_t{25}, 100, SteadyClock::now() + 60s).closed);
    closer.join();
}

// ---- the server

struct Sent {
    // Guards the list, which the server's send callback fills while handling a request and the
    // tests read from their own thread.
    std::mutex mutex;
    std::vector<SendRequest> requests;
};

// Runs a real server on a loopback port for each test, with a send callback that records commands
// instead of passing them to a device. A test sets readOnly_ or puts another hub in place before
// it calls Start, because Start reads the flag and ties the server to the hub of that moment.
// Events may be published before or after Start.
class ServeEndpoints : public ::testing::Test {
protected:
    void Start(ServerOptions options = {}) {
        // Port 0 lets the system pick a free one, so test programs running side by side don't
        // collide; the real number is read back from the server.
        options.listen = {"127.0.0.1", 0};
        // A read-only server is one without a token, so the default is left out in that case.
        if (!options.token && !readOnly_) options.token = Token;
        if (options.chartScript.empty()) {
            // The process id in the name keeps parallel runs from overwriting or deleting each
            // other's stub. A test that brings its own chart path leaves chart_ empty, and
            // TearDown then has nothing to remove.
            chart_ = ::testing::TempDir() + "orvo-serve-chart-" + std::to_string(::getpid()) + ".js";
            // The unnamed stream is closed at the end of this statement, so the stub is fully
            // written before the server is created.
            std::ofstream(chart_) << "window.Chart = function () {};\n";
            options.chartScript = chart_;
        }
        // Reached once the server has accepted a command. It answers 202 and names the device
        // asked for, or "all" when the request named none.
        server_ = std::make_unique<PageServer>(*hub_, options, [this](const SendRequest& request) {
            std::lock_guard lock(sent_.mutex);
            sent_.requests.push_back(request);
            return SendOutcome{202, {{"sent_to", Json::array({request.device.value_or("all")})}}};
        });
        server_->Start();
        host_ = "127.0.0.1:" + std::to_string(server_->Port());
    }
    // The hub is closed first: that ends reads still waiting for events, so the server's streams
    // can finish when it is stopped. The server is absent if a test failed before creating it.
    void TearDown() override {
        hub_->Close();
        if (server_) server_->Stop();
        if (!chart_.empty()) std::remove(chart_.c_str());
    }
    // Each call makes a new client with its own connection, so a stream held open on one doesn't
    // block requests on another. The timeouts turn a server that doesn't answer into a failed
    // result instead of a test that hangs.
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", server_->Port());
        client.set_read_timeout(10, 0);
        client.set_connection_timeout(10, 0);
        return client;
    }
    httplib::Result Send(const std::string& body, const std::string& token = Token,
                         const std::string& type = "application/json", httplib::Headers headers = {}) {
        // An empty token means that no Authorization header is sent at all, which is a different
        // case from sending a wrong one.
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return Client().Post("/send", headers, body, type.c_str());
    }

    // Has the shape that NewToken gives: 32 lower-case hex digits.
    static constexpr const char* Token = "0123456789abcdef0123456789abcdef";
    // The order of these members matters: they are destroyed from the bottom up, so the server
    // goes before the record its callback writes to and before the hub it reads from.
    std::unique_ptr<EventHub> hub_ = std::make_unique<EventHub>();
    Sent sent_;
    std::unique_ptr<PageServer> server_;
    std::string host_;
    std::string chart_;
    // To be set before Start, which looks at it once.
    bool readOnly_ = false;
};

TEST_F(ServeEndpoints, ServesThePageWithAStrictPolicy) {
    Start();
    auto client = Client();
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    // Each path is known by a piece of text that belongs to it. For the chart that is the stub
    // written by Start, so the real library need not be installed.
    const Case cases[] = {
        {"/", "text/html", "<script src=\"/app.js\""},
        {"/app.js", "text/javascript", "textContent"},
        {"/style.css", "text/css", "font"},
        {"/chart.js", "text/javascript", "window.Chart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto res = client.Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Compared as a prefix, since a charset may follow the type.
        EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.type)) << res->get_header_value("Content-Type");
        EXPECT_NE(res->body.find(c.contains), std::string::npos);
        const auto csp = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
        // Rules out both 'unsafe-inline' and 'unsafe-eval', whichever directive they might stand
        // in.
        EXPECT_EQ(csp.find("unsafe"), std::string::npos);
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
    const auto missing = client.Get("/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(ServeEndpoints, WithoutTheChartLibraryItsFileIsMissing) {
    ServerOptions options;
    // A path that is set but leads nowhere: Start writes its stub just when the path is empty, so
    // this one reaches the server as it is.
    options.chartScript = "/nonexistent/chart.min.js";
    Start(options);
    const auto res = Client().Get("/chart.js");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_NE(res->body.find("libjs-chart.js"), std::string::npos);
}

TEST_F(ServeEndpoints, AnswersOnlyRequestsAddressedToIt) {
    Start();
    const std::string port = std::to_string(server_->Port());
    struct Case {
        const char* name;
        std::string host;
        std::string origin;
        int status;
    };
    const Case cases[] = {
        {"its own address", "127.0.0.1:" + port, "", 200},
        {"localhost", "localhost:" + port, "", 200},
        {"upper case", "LOCALHOST:" + port, "", 200},
        {"its own page", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
        {"a rebound DNS name", "evil.example:" + port, "", 403},
        {"another port", "127.0.0.1:1", "", 403},
        {"no port", "127.0.0.1", "", 403},
        {"another site's page", "127.0.0.1:" + port, "http://evil.example", 403},
        {"another port's page", "127.0.0.1:" + port, "http://127.0.0.1:1", 403},
        {"a sandboxed page", "127.0.0.1:" + port, "null", 403},
        {"https origin", "127.0.0.1:" + port, "https://127.0.0.1:" + port, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers{{"Host", c.host}};
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        const auto res = Client().Get("/devices", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
        // The same for a command: refused before the token is even looked at.
        const auto post = Send(R"({"text":"GO"})", Token, "application/json", headers);
        ASSERT_TRUE(post);
        // The command carries the right token, so a 403 here comes from Host or Origin alone.
        // Where reading gives 200, an accepted command gives 202.
        EXPECT_EQ(post->status, c.status == 200 ? 202 : 403);
    }
    // A preflight gets no CORS answer.
    const auto preflight = Client().Options("/send", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(preflight);
    // Without these headers a browser doesn't go on to send the cross-origin request it was asking
    // about.
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Methods"));
}

TEST_F(ServeEndpoints, SendNeedsTheTokenAndOneJsonCommand) {
    Start();
    struct Case {
        const char* name;
        std::string body;
        std::string token;
        std::string type;
        int status;
    };
    // The first three are accepted, the last with its line ending taken off. The wrong token has
    // the right length and differs in its last character; the prefix is correct as far as it goes.
    // A line break inside the text would make two commands of one and is refused, unlike one at
    // the end.
    const Case cases[] = {
        {"all devices", R"({"text":"STATUS"})", Token, "application/json", 202},
        {"one device", R"({"text":"STATUS","device":"2"})", Token, "application/json", 202},
        {"a trailing newline", "{\"text\":\"GO\\r\\n\"}", Token, "application/json", 202},
        {"no token", R"({"text":"STATUS"})", "", "application/json", 401},
        {"a wrong token", R"({"text":"STATUS"})", "0123456789abcdef0123456789abcdeX", "application/json", 401},
        {"a prefix of the token", R"({"text":"STATUS"})", "0123456789abcdef", "application/json", 401},
        {"a form post", "text=STATUS", Token, "application/x-www-form-urlencoded", 415},
        {"plain text", R"({"text":"STATUS"})", Token, "text/plain", 415},
        {"not JSON", "{text", Token, "application/json", 400},
        {"no text", R"({"device":"1"})", Token, "application/json", 400},
        {"text not a string", R"({"text":5})", Token, "application/json", 400},
        {"device not a string", R"({"text":"A","device":1})", Token, "application/json", 400},
        {"empty", R"({"text":""})", Token, "application/json", 400},
        {"two lines", "{\"text\":\"A\\rB\"}", Token, "application/json", 400},
        {"too long", R"({"text":")" + std::string(5000, 'A') + R"("})", Token, "application/json", 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = Send(c.body, c.token, c.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // Parsing without exceptions gives a discarded value for bad JSON, which is no object.
        // Refusals must therefore carry a JSON object too, not just the accepted commands.
        EXPECT_TRUE(Json::parse(res->body, nullptr, false).is_object()) << res->body;
    }
    std::lock_guard lock(sent_.mutex);
    // One for each 202 above, in the order sent, since each request was answered before the next
    // began. None of the refused ones got as far as the callback.
    ASSERT_EQ(sent_.requests.size(), 3u);
    EXPECT_EQ(sent_.requests[0].text, "STATUS");
    // A request without a device stays without one, which is how a command to all is told from a
    // command to one.
    EXPECT_FALSE(sent_.requests[0].device);
    EXPECT_EQ(sent_.requests[1].device, "2");
    EXPECT_EQ(sent_.requests[2].text, "GO");
}

TEST_F(ServeEndpoints, ReadOnlySendsNothing) {
    readOnly_ = true;
    Start();
    // Send still adds the usual token, yet the answer is 403 and not 401: no token would help
    // here.
    const auto res = Send(R"({"text":"STATUS"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    const auto devices = Client().Get("/devices");
    ASSERT_TRUE(devices);
    // The device list says whether sending is possible, so a page can find out without trying a
    // command.
    EXPECT_EQ(Json::parse(devices->body)["send"], false);
    std::lock_guard lock(sent_.mutex);
    EXPECT_TRUE(sent_.requests.empty());
}

TEST_F(ServeEndpoints, DevicesAsJson) {
    Start();
    hub_->Publish("1", Connected(1));
    hub_->Publish("1", Heartbeat(1, "07:01:44.9", 12.5));
    const auto res = Client().Get("/devices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("application/json"));
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    const Json body = Json::parse(res->body);
    EXPECT_EQ(body["mode"], "local");
    EXPECT_EQ(body["send"], true);
    EXPECT_EQ(body["last_event_id"], 2);
    ASSERT_EQ(body["devices"].size(), 1u);
    EXPECT_EQ(body["devices"][0]["heartbeat_time"], "07:01:44.9");
    EXPECT_EQ(body["devices"][0]["offset_ms"], 12.5);
}

// Reads an event stream until `done` says so; returns what came.
struct StreamText {
    std::string text;
    // Stays 0 when the reader hangs up by itself, since the client then reports a cancelled
    // request and no response.
    int status = 0;
};
// `done` is given everything received so far, not just the newest piece, because a message may be
// split over several pieces. It is asked when data arrives and at no other time, so a condition
// that changes in between goes unnoticed until the server sends something more.
StreamText ReadStream(httplib::Client client, const std::string& path, const httplib::Headers& headers,
                      const std::function<bool(const std::string&)>& done) {
    StreamText got;
    const auto res = client.Get(path, headers, [&](const char* data, std::size_t size) {
        got.text.append(data, size);
        return !done(got.text);
    });
    if (res) got.status = res->status;
    return got;
}

// Collects the ids that stand at the start of a line, in order. The loop looks for a line break
// before "id: ", so an id at the very start of the text is added separately, at the front: "id:
// 4", a blank line and "id: 5" give 5 first and then 4 before it. The number ends at the first
// character that is no digit.
std::vector<std::uint64_t> Ids(const std::string& text) {
    std::vector<std::uint64_t> ids;
    for (std::size_t at = text.find("\nid: "); at != std::string::npos; at = text.find("\nid: ", at + 1))
        ids.push_back(std::stoull(text.substr(at + 5)));
    if (text.starts_with("id: ")) ids.insert(ids.begin(), std::stoull(text.substr(4)));
    return ids;
}

TEST_F(ServeEndpoints, EventStreamResumesAfterTheLastEventId) {
    Start();
    for (int i = 1; i <= 5; ++i) hub_->Publish("1", Line(1, "line " + std::to_string(i)));
    const auto until = [](std::uint64_t id) {
        return [id](const std::string& text) { return text.find("id: " + std::to_string(id) + "\n") != std::string::npos; };
    };
    const auto all = ReadStream(Client(), "/events", {}, until(5));
    EXPECT_TRUE(all.text.starts_with("retry: "));
    EXPECT_EQ(Ids(all.text), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_NE(all.text.find("data: " + Line(1, "line 3").dump() + "\n\n"), std::string::npos);

    // The header and the query parameter mean the same: the last id already seen, with the stream
    // going on after it.
    const auto resumed = ReadStream(Client(), "/events", {{"Last-Event-ID", "3"}}, until(5));
    EXPECT_EQ(Ids(resumed.text), (std::vector<std::uint64_t>{4, 5}));
    const auto after = ReadStream(Client(), "/events?after=4", {}, until(5));
    EXPECT_EQ(Ids(after.text), (std::vector<std::uint64_t>{5}));

    // Events that come while a stream is open arrive on it.
    std::thread later([&] {
        while (server_->OpenStreams() == 0) std::this_thread::sleep_for(1ms);
        // This becomes event 6. The reader asks for what follows 5, so it has no event to receive
        // until this one is published.
        hub_->Publish("1", Line(1, "later"));
    });
    const auto live = ReadStream(Client(), "/events?after=5", {}, until(6));
    later.join();
    EXPECT_EQ(Ids(live.text), (std::vector<std::uint64_t>{6}));

    const auto bad = Client().Get("/events", {{"Last-Event-ID", "x"}});
    ASSERT_TRUE(bad);
    // A cursor that is no number is refused, not quietly taken as no cursor, which would replay
    // the whole buffer.
    EXPECT_EQ(bad->status, 400);
}

TEST_F(ServeEndpoints, EventStreamSaysWhatItMissed) {
    HubLimits limits;
    limits.events = 4;
    // Has to happen before Start, which binds the server to the hub.
    hub_ = std::make_unique<EventHub>(limits);
    Start();
    // Events 7 to 10 are left. A reader that has 2 wants 3 next, so it missed 3 to 6, four events,
    // and the notice must say so before event 7 follows.
    for (int i = 1; i <= 10; ++i) hub_->Publish("1", Line(1, std::to_string(i)));
    const auto got = ReadStream(Client(), "/events?after=2", {}, [](const std::string& text) {
        return text.find("id: 10\n") != std::string::npos;
    });
    EXPECT_NE(got.text.find("event: notice\ndata: {\"event\":\"EventsMissed\",\"count\":4,\"first\":3,\"last\":6}"),
              std::string::npos)
        << got.text;
    EXPECT_EQ(Ids(got.text), (std::vector<std::uint64_t>{7, 8, 9, 10}));
    // No event 50 has been given out, so the cursor must stem from another run: the stream says
    // that it restarted and sends what it holds.
    const auto restarted = ReadStream(Client(), "/events?after=50", {}, [](const std::string& text) {
        return text.find("id: 10\n") != std::string::npos;
    });
    EXPECT_NE(restarted.text.find("\"event\":\"StreamRestarted\""), std::string::npos);
}

TEST_F(ServeEndpoints, DeviceTextCannotBreakTheStream) {
    Start();
    // Written out raw, this text would end the message early and start another with an id of its
    // own. As JSON its line breaks are escaped, so the event stays on a single data line.
    hub_->Publish("1", Line(1, "A\n\ndata: forged\nid: 99\r\n<script>"));
    const auto got = ReadStream(Client(), "/events", {}, [](const std::string& text) {
        // Waits for the blank line after the id as well, so the checks below see the complete
        // message.
        return text.find("id: 1\n") != std::string::npos && text.find("\n\n", text.find("id: 1\n")) != std::string::npos;
    });
    EXPECT_EQ(Ids(got.text), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(got.text.find("\ndata: forged"), std::string::npos);
}

TEST_F(ServeEndpoints, StreamsBeyondTheLimitAreRefused) {
    ServerOptions options;
    options.maxStreams = 2;
    Start(options);
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    // Each holder keeps its stream open for as long as release is false when data arrives.
    for (int i = 0; i < 2; ++i)
        holders.emplace_back([&] { ReadStream(Client(), "/events", {}, [&](const std::string&) { return release.load(); }); });
    const auto deadline = SteadyClock::now() + 30s;
    while (server_->OpenStreams() < 2 && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server_->OpenStreams(), 2u);
    // A refusal is a short, complete answer, so a plain request without a receiver is enough to
    // see it.
    const auto third = Client().Get("/events");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 503);
    EXPECT_EQ(third->get_header_value("Retry-After"), "5");
    // Set before the event is published: a holder that got the event while this was still false
    // would go on holding its stream.
    release = true;
    hub_->Publish("1", Line(1, "wake"));  // the holders see it and hang up
    for (auto& holder : holders) holder.join();
}

TEST(ServeListen, AddressesAndTokens) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
        bool loopback;
    };
    const Case good[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, true}, {"[::1]:80", "::1", 80, true},
        {"0.0.0.0:0", "0.0.0.0", 0, false},         {"localhost:1", "localhost", 1, true},
        {"192.168.1.5:8080", "192.168.1.5", 8080, false}, {"127.1.2.3:9", "127.1.2.3", 9, true},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        const auto address = ParseListenAddress(c.text);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(IsLoopback(address.host), c.loopback);
    }
    // Both a host and a port are required. "::1:80" lacks the brackets that would tell the address
    // from the port, and 65536 is one more than a port can be.
    for (const char* bad : {"8080", "127.0.0.1", "127.0.0.1:", ":8080", "::1:80", "127.0.0.1:65536", "127.0.0.1:x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParseListenAddress(bad), std::invalid_argument);
    }
    const std::string a = NewToken(), b = NewToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ServeListen, ABusyPortIsNamedWithTheReason) {
    EventHub hub;
    ServerOptions options;
    options.listen = {"127.0.0.1", 0};
    // The constructor already takes the port: its number can be read without Start, and the second
    // server fails while being constructed.
    PageServer first(hub, options, {});
    options.listen.port = first.Port();
    try {
        PageServer second(hub, options, {});
        FAIL() << "a second server on the same port";
    } catch (const ServerError& e) {
        // The message must carry the system's own reason, so that the user can tell a busy port
        // from other failures.
        EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    }
}


// ---- what a broker delivers

namespace broker {

using orvo::serve::BrokerView;

// Hands the messages straight to a fresh view, in the order given and without a broker, and
// returns the resulting device table. If asked, it also gives the newest event of the stream, or a
// null value when there was none.
Json DevicesAfter(const std::vector<std::pair<std::string, std::string>>& messages, Json* lastEvent = nullptr) {
    EventHub hub;
    orvo::MqttClientOptions client;
    client.host = "127.0.0.1";
    client.port = 1;  // never started: only the topics are read
    client.clientId = "serve-test";
    BrokerView view(hub, "race", client, [](const std::string&) {});
    for (const auto& [topic, payload] : messages) view.Take(topic, payload);
    if (lastEvent) {
        // The deadline has already come, so the read returns at once with what is there. The cap
        // of 1000 is far above the number of messages in these tests, so the last event of the
        // batch is the newest.
        const auto batch = hub.Read(std::nullopt, 1000, SteadyClock::now());
        *lastEvent = batch.events.empty() ? Json() : Json::parse(*batch.events.back().json);
    }
    return hub.Devices(SteadyClock::now());
}

TEST(ServeBroker, TopicsBecomeDevicesByComputer) {
    const std::string heartbeat = R"({"event":"HeartbeatReceived","id":3,"seq":7,"time":"07:01:44.9","offset_ms":2.5,"drift_ppm":1,"uncertainty_ms":0.5,"ts":"2026-12-24T07:01:42.537+00:00"})";
    // Will hold the heartbeat's event although three messages follow it: state and status messages
    // change the table but put no event into the stream.
    Json last;
    // The offline status of the second computer comes after its device was reported as connected,
    // so it must also reach rows that exist already.
    const Json table = DevicesAfter({{"race/finish/status", "online"},
                                     {"race/finish/SN1/state", "connected"},
                                     {"race/finish/SN1/HeartbeatReceived", heartbeat},
                                     {"race/start/SN9/state", "connected"},
                                     {"race/start/status", "offline"}},
                                    &last);
    const Json* finish = Row(table, "finish/SN1");
    ASSERT_NE(finish, nullptr);
    EXPECT_EQ((*finish)["computer"], "finish");
    EXPECT_EQ((*finish)["device"], "SN1");
    EXPECT_EQ((*finish)["id"], 3);
    EXPECT_EQ((*finish)["connected"], true);
    EXPECT_EQ((*finish)["heartbeat_time"], "07:01:44.9");
    EXPECT_EQ((*finish)["offset_ms"], 2.5);
    // The stream carries the bridge's object and where it came from.
    EXPECT_EQ(last["seq"], 7);
    // Neither field is in the payload above; both are taken from the topic.
    EXPECT_EQ(last["computer"], "finish");
    EXPECT_EQ(last["device"], "SN1");
    // A computer whose bridge is offline: its devices are not shown as connected.
    const Json* start = Row(table, "start/SN9");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ((*start)["connected"], false);
}

TEST(ServeBroker, WhatIsNoBridgeEventIsLeftAlone) {
    struct Case {
        const char* name;
        std::string topic;
        std::string payload;
    };
    // A valid event, so in the cases that use it the topic alone is the reason for leaving the
    // message alone.
    const std::string line = R"({"event":"LineReceived","id":1,"seq":1,"data":"A","ts":"x"})";
    const Case cases[] = {
        {"another prefix", "other/pc/SN1/LineReceived", line},
        {"a prefix that only starts alike", "racetrack/pc/SN1/LineReceived", line},
        {"a command to one device", "race/pc/SN1/send", "STATUS"},
        {"a command to all", "race/pc/send", "STATUS"},
        {"an unknown leaf", "race/pc/SN1/Whatever", line},
        {"too deep", "race/pc/SN1/LineReceived/more", line},
        {"an empty computer", "race//SN1/LineReceived", line},
        {"an empty device", "race/pc//LineReceived", line},
        {"not JSON", "race/pc/SN1/LineReceived", "{not json"},
        {"a JSON array", "race/pc/SN1/LineReceived", "[1,2]"},
        {"a JSON string", "race/pc/SN1/LineReceived", "\"x\""},
        {"binary", "race/pc/SN1/LineReceived", std::string("\xff\xfe\x00\x01", 4)},
        {"a state that is neither", "race/pc/SN1/state", "maybe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not even an empty row may appear, or stray topics could fill the table.
        EXPECT_TRUE(DevicesAfter({{c.topic, c.payload}})["devices"].empty());
    }
    // Odd values inside a well-formed object are not trusted either.
    const Json table = DevicesAfter(
        {{"race/pc/SN1/HeartbeatReceived", R"({"event":"HeartbeatReceived","id":"x","time":5,"offset_ms":"big"})"}});
    const Json* row = Row(table, "pc/SN1");
    ASSERT_NE(row, nullptr);
    // The device still gets its row, because topic and event name are good. Each value of the
    // wrong type, a string for a number or a number for a string, is left null instead of being
    // converted or passed on.
    EXPECT_TRUE((*row)["id"].is_null());
    EXPECT_TRUE((*row)["heartbeat_time"].is_null());
    EXPECT_TRUE((*row)["offset_ms"].is_null());
}

}  // namespace broker

}  // namespace
