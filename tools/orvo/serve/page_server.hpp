#pragma once

// The page's HTTP server: the page itself, GET /devices, GET /events (Server-Sent
// Events from the hub) and POST /send. Only requests addressed to this server are
// answered (Host, and Origin when there is one); sending needs the token.

#include "serve/event_hub.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvo::serve {

// A command from the page: to one device (its table key) or to all.
struct SendRequest {
    std::string text;
    std::optional<std::string> device;
};

// What the sender says: the HTTP status and a JSON body ({"sent_to":[keys]} or {"error":…}).
struct SendOutcome {
    int status = 202;
    nlohmann::ordered_json body;
};
using SendHandler = std::function<SendOutcome(const SendRequest&)>;

struct ListenAddress {
    std::string host;  // an address or a name, without brackets
    std::uint16_t port = 0;
};
// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:0" (any free port); throws std::invalid_argument.
ListenAddress ParseListenAddress(const std::string& text);
// 127.0.0.0/8, ::1 and "localhost": reachable from this machine only.
bool IsLoopback(const std::string& host);

struct ServerOptions {
    ListenAddress listen{"127.0.0.1", 8080};
    std::optional<std::string> token;       // absent: nothing can be sent (read-only)
    std::vector<std::string> allowedHosts;  // more names the page may be reached by
    std::size_t maxStreams = 128;           // event streams open at once
    std::chrono::milliseconds keepAlive{15000};   // a comment on an idle stream this often
    std::chrono::milliseconds writeTimeout{5000};  // a browser that takes nothing this long is cut off
    std::size_t maxCommand = 4096;          // bytes of one command
    std::string chartScript;                // the chart library to serve as /chart.js ("" = none)
    std::string mode = "local";             // "local" or "broker", for the page
};

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PageServer {
public:
    // Binds the address (throws ServerError saying why not).
    PageServer(EventHub& hub, ServerOptions options, SendHandler send);
    // Stop().
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Serves on a thread of its own.
    void Start();
    // The hub must be closed first (or streams end within their keep-alive time);
    // returns once every request has been answered.
    void Stop();

    std::uint16_t Port() const { return port_; }
    // http://127.0.0.1:8080/ (with the address as given).
    std::string Url() const;
    // On every address (0.0.0.0): the URLs other machines may use (its addresses, its name).
    std::vector<std::string> NetworkUrls() const;
    // How many event streams are open now.
    std::size_t OpenStreams() const { return openStreams_.load(); }

private:
    void Routes();
    bool Addressed(const std::string& host, const std::string& origin) const;

    EventHub& hub_;
    ServerOptions options_;
    SendHandler send_;
    std::string chartScript_;
    std::unique_ptr<httplib::Server> server_;
    std::uint16_t port_ = 0;
    std::vector<std::string> hosts_;  // "host:port" forms that are ours, lowercase
    std::atomic<std::size_t> openStreams_{0};
    std::thread thread_;
    bool stopped_ = false;
};

// The token as a new server makes it: 128 random bits in hex.
std::string NewToken();
// The first line of `path`, at least 16 characters (throws ServerError).
std::string ReadTokenFile(const std::string& path);

}  // namespace orvo::serve
