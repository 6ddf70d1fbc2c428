// 100 browsers on one event stream each while 16 devices stream, and one browser that
// reads nothing: every reading browser gets every event in order, the stalled one is
// cut off, the devices' side never waits, and memory stays bounded.

#include "serve/event_hub.hpp"
#include "serve/page_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace orvo::serve;
using namespace std::chrono_literals;

constexpr int Devices = 16;
constexpr int EventsPerDevice = 1500;
constexpr int Total = Devices * EventsPerDevice;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
// 500 events a second from each device; a fifth of that under the sanitizers, where the
// hundred readers parse the streams several times slower.
constexpr auto DevicePeriod = Sanitized ? 10ms : 2ms;
// A hundred browsers; a fifth of them under the sanitizers, which look for races, not
// for pace, and run beside the other sanitized tests.
constexpr int Clients = Sanitized ? 20 : 100;
// A device's hand-over to the hub takes a lock the readers share: at most this long, with
// room for a two-core machine that runs other tests beside this one.
constexpr auto HandOverBound = Sanitized ? 5s : 3s;

long RssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

template <class Condition>
bool WaitUntil(Condition condition, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What one reading browser saw.
struct Seen {
    std::uint64_t next = 1;  // the id it waits for
    bool outOfOrder = false;
    bool notice = false;
};

void Read(std::uint16_t port, Seen& seen) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    std::string pending;
    client.Get("/events?after=0", [&](const char* data, std::size_t size) {
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find("\n\n", start)) != std::string::npos; start = end + 2) {
            const std::string_view message(pending.data() + start, end - start);
            if (message.starts_with("event: notice")) seen.notice = true;
            if (!message.starts_with("id: ")) continue;
            if (std::stoull(std::string(message.substr(4, message.find('\n') - 4))) != seen.next) seen.outOfOrder = true;
            ++seen.next;
        }
        pending.erase(0, start);
        return seen.next <= Total && !seen.outOfOrder;
    });
}

TEST(ServeLoad, HundredStreamsSixteenDevicesAndOneStalledBrowser) {
    HubLimits limits;
    // Half of what the run sends: a browser that stops reading falls out of it, while a
    // reading one that a loaded machine holds up for a second still finds its next event.
    limits.events = Total / 2;
    EventHub hub(limits);
    ServerOptions options;
    options.listen = {"127.0.0.1", 0};
    options.maxStreams = Clients + 8;
    options.writeTimeout = 1000ms;
    options.keepAlive = 1000ms;
    PageServer server(hub, options, {});
    server.Start();

    // The stalled browser: asks for the stream with a small window and never reads.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stalled, 0);
    const int window = 4096;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /events?after=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                "\r\n\r\n";
    ASSERT_EQ(::send(stalled, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(WaitUntil([&] { return server.OpenStreams() == 1; }));

    std::vector<Seen> seen(Clients);
    std::vector<std::thread> readers;
    for (auto& one : seen) readers.emplace_back(Read, server.Port(), std::ref(one));
    ASSERT_TRUE(WaitUntil([&] { return server.OpenStreams() == Clients + 1; }));

    const long rssBefore = RssKiB();
    std::atomic<long> rssPeak{rssBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            long now = RssKiB(), peak = rssPeak.load();
            while (now > peak && !rssPeak.compare_exchange_weak(peak, now)) {}
            std::this_thread::sleep_for(20ms);
        }
    });

    // 16 devices, each sending a line every 2 ms; how long one hand-over to the hub took at most.
    std::vector<std::chrono::nanoseconds> slowest(Devices);
    std::vector<std::thread> devices;
    const auto start = std::chrono::steady_clock::now();
    for (int d = 0; d < Devices; ++d)
        devices.emplace_back([&, d] {
            const std::string key = std::to_string(d + 1);
            for (int i = 0; i < EventsPerDevice; ++i) {
                std::this_thread::sleep_until(start + i * DevicePeriod);
                nlohmann::ordered_json event{{"event", "LineReceived"}, {"id", d + 1}, {"seq", i + 1},
                                             {"data", std::string(180, static_cast<char>('A' + d))},
                                             {"ts", "2026-12-24T07:01:43.000+00:00"}};
                const auto before = std::chrono::steady_clock::now();
                hub.Publish(key, event);
                slowest[d] = std::max(slowest[d], std::chrono::steady_clock::now() - before);
            }
        });
    for (auto& device : devices) device.join();
    const auto sent = std::chrono::steady_clock::now() - start;
    for (auto& reader : readers) reader.join();
    const auto read = std::chrono::steady_clock::now() - start;
    sampling = false;
    sampler.join();

    for (int c = 0; c < Clients; ++c) {
        SCOPED_TRACE("browser " + std::to_string(c));
        EXPECT_FALSE(seen[c].outOfOrder);
        EXPECT_FALSE(seen[c].notice);
        EXPECT_EQ(seen[c].next, static_cast<std::uint64_t>(Total) + 1);
    }
    // The stalled browser's stream is cut off once its writes time out (the readers' ended
    // as they hung up)...
    EXPECT_TRUE(WaitUntil([&] { return server.OpenStreams() == 0; }, 30s)) << "the stalled stream was not cut off";
    // ...which it sees as the end of what it had been sent; reconnecting from there, it is
    // told how much it missed.
    std::string got;
    for (char chunk[65536];;) {
        pollfd readable{stalled, POLLIN, 0};
        if (::poll(&readable, 1, 60000) <= 0) break;
        const auto n = ::recv(stalled, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    const auto lastId = got.rfind("\nid: ");
    ASSERT_NE(lastId, std::string::npos);
    const std::string resumeAfter = got.substr(lastId + 5, got.find('\n', lastId + 5) - lastId - 5);
    EXPECT_LT(std::stoull(resumeAfter), static_cast<std::uint64_t>(Total) - limits.events);
    std::string resumed;
    httplib::Client again("127.0.0.1", server.Port());
    again.set_read_timeout(60, 0);
    again.Get("/events", {{"Last-Event-ID", resumeAfter}}, [&](const char* data, std::size_t size) {
        resumed.append(data, size);
        return resumed.find("\nid: ") == std::string::npos;
    });
    EXPECT_NE(resumed.find("event: notice\ndata: {\"event\":\"EventsMissed\""), std::string::npos) << resumed;
    const auto worst = *std::max_element(slowest.begin(), slowest.end());
    EXPECT_LT(worst, HandOverBound) << "a device waited on the browsers";
    EXPECT_LE(hub.HeldEvents(), limits.events);
    const long growthKiB = rssPeak - rssBefore;
    // (The sanitizers keep freed memory aside for a while.)
    if (!Sanitized) {
        EXPECT_LT(growthKiB, 64 * 1024) << "memory grew with the events sent";
    }
    std::cout << "[ figures ] " << Total << " events from " << Devices << " devices in "
              << std::chrono::duration<double>(sent).count() << " s, all " << Clients << " browsers done after "
              << std::chrono::duration<double>(read).count() << " s; slowest hand-over "
              << std::chrono::duration<double, std::micro>(worst).count() << " us; resident memory +" << growthKiB
              << " KiB; " << hub.HeldBytes() / 1024 << " KiB held for reconnecting browsers\n";
    ::close(stalled);
    hub.Close();
    server.Stop();
}

}  // namespace
