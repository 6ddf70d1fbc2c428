#include "serve/page_server.hpp"

#include "serve/page_files.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo::serve {

namespace {

// Events a stream writes at once; a browser that is behind catches up in steps.
constexpr std::size_t StreamBatchSize = 256;
// A stream that is keeping up reads the hub at most this often, so that a hundred
// browsers do not take the hub's lock for every event the devices send.
constexpr auto StreamPace = std::chrono::milliseconds(10);
// Requests besides the event streams served at once (the page, /devices, /send).
constexpr std::size_t OtherRequests = 16;

// The page runs only its own files: no inline script or style, nothing from elsewhere,
// no frames around it.
constexpr const char* ContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string HostPort(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

// The addresses of this machine's interfaces, and its name: what a browser elsewhere
// may call a server that listens on every address.
std::vector<std::string> MachineNames() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (entry->ifa_addr->sa_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            else if (entry->ifa_addr->sa_family == AF_INET6)
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                            sizeof text);
            else
                continue;
            std::string name = text;
            if (name.find('%') == std::string::npos) names.push_back(name);  // no link-local zones
        }
        ::freeifaddrs(list);
    }
    char hostname[256] = {};
    if (::gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0]) {
        names.emplace_back(hostname);
        names.push_back(std::string(hostname) + ".local");
    }
    return names;
}

// Binds a socket of our own first, so that a failure can say why (httplib does not).
std::string BindFailure(const ListenAddress& address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int resolved = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) return gai_strerror(resolved);
    std::string why = "no address";
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const bool bound = ::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0;
        if (!bound) why = std::strerror(errno);
        ::close(fd);
        if (bound) {
            why.clear();
            break;
        }
    }
    ::freeaddrinfo(found);
    return why;
}

bool SameToken(const std::string& given, const std::string& token) {
    // Every byte is compared, so the time taken tells nothing of where they differ.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token[i % std::max<std::size_t>(token.size(), 1)]);
    return differ == 0;
}

void Json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n",
                    "application/json");
}

void Error(httplib::Response& res, int status, const std::string& message) { Json(res, status, {{"error", message}}); }

std::optional<std::uint64_t> EventIdFrom(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::string NoticeLine(const nlohmann::ordered_json& notice) {
    return "event: notice\ndata: " + notice.dump() + "\n\n";
}

// One open event stream: its place in the hub's events, and its count among the open ones.
struct Stream {
    Stream(std::atomic<std::size_t>& open, std::optional<std::uint64_t> cursor) : open(open), cursor(cursor) {}
    ~Stream() { --open; }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    std::atomic<std::size_t>& open;
    std::optional<std::uint64_t> cursor;
    bool greeted = false;
    std::optional<SteadyClock::time_point> nextRead;  // while keeping up: not before then
};

}  // namespace

ListenAddress ParseListenAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        throw std::invalid_argument("--listen: expected ADDRESS:PORT (such as 127.0.0.1:8080), not '" + text + "'");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        throw std::invalid_argument("--listen: an IPv6 address goes in brackets ([::1]:8080), not '" + text + "'");
    if (host.empty()) throw std::invalid_argument("--listen: no address in '" + text + "' (0.0.0.0 for every address)");
    const std::string portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || ptr != portText.data() + portText.size() || port > 65535)
        throw std::invalid_argument("--listen: not a port from 0 to 65535: '" + portText + "'");
    return {host, static_cast<std::uint16_t>(port)};
}

bool IsLoopback(const std::string& host) {
    if (Lower(host) == "localhost" || host == "::1") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string NewToken() {
    std::random_device random;
    std::ostringstream text;
    text << std::hex;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = random();
        for (int shift = 28; shift >= 0; shift -= 4) text << ((word >> shift) & 0xF);
    }
    return text.str();
}

std::string ReadTokenFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ServerError("cannot read the token file \"" + path + "\"");
    // In bounded memory: a token is short, whatever has no line end soon is no token file.
    std::string text(1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string token = text.substr(0, text.find('\n'));
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    if (token.size() >= 512) throw ServerError("the token file \"" + path + "\" holds no short first line");
    if (token.size() < 16) throw ServerError("the token in \"" + path + "\" is shorter than 16 characters");
    for (const unsigned char c : token)
        if (c < 0x21 || c > 0x7E) throw ServerError("the token in \"" + path + "\" holds a space or a control character");
    return token;
}

PageServer::PageServer(EventHub& hub, ServerOptions options, SendHandler send)
    : hub_(hub), options_(std::move(options)), send_(std::move(send)), server_(std::make_unique<httplib::Server>()) {
    if (!options_.chartScript.empty()) {
        std::ifstream in(options_.chartScript, std::ios::binary);
        std::ostringstream body;
        if (in) body << in.rdbuf();
        chartScript_ = body.str();  // empty: the page says the chart library is missing
    }
    // One thread per open stream and a few for the rest. The server takes ownership of
    // the pool it is handed.
    const std::size_t threads = options_.maxStreams + OtherRequests;
    server_->new_task_queue = [threads] { return std::make_unique<httplib::ThreadPool>(threads).release(); };
    // One request a connection: an idle kept-alive connection would hold one of the
    // threads, and a hundred browsers polling /devices would starve each other.
    server_->set_keep_alive_max_count(1);
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(options_.writeTimeout));
    server_->set_payload_max_length(64 * 1024);
    server_->set_tcp_nodelay(true);
    Routes();

    const ListenAddress& listen = options_.listen;
    if (const std::string why = BindFailure(listen); !why.empty())
        throw ServerError("cannot listen on " + HostPort(listen.host, listen.port) + ": " + why);
    if (listen.port == 0) {
        const int port = server_->bind_to_any_port(listen.host);
        if (port <= 0) throw ServerError("cannot listen on " + HostPort(listen.host, 0));
        port_ = static_cast<std::uint16_t>(port);
    } else {
        if (!server_->bind_to_port(listen.host, listen.port))
            throw ServerError("cannot listen on " + HostPort(listen.host, listen.port));
        port_ = listen.port;
    }

    std::vector<std::string> names{listen.host};
    if (IsLoopback(listen.host)) names.insert(names.end(), {"127.0.0.1", "localhost", "::1"});
    if (IsWildcard(listen.host)) {
        const auto machine = MachineNames();
        names.insert(names.end(), machine.begin(), machine.end());
    }
    names.insert(names.end(), options_.allowedHosts.begin(), options_.allowedHosts.end());
    for (const auto& name : names) {
        if (IsWildcard(name)) continue;
        hosts_.push_back(Lower(HostPort(name, port_)));
        if (port_ == 80) hosts_.push_back(Lower(name.find(':') != std::string::npos ? "[" + name + "]" : name));
    }
}

PageServer::~PageServer() { Stop(); }

std::string PageServer::Url() const {
    const std::string host = IsWildcard(options_.listen.host) ? "127.0.0.1" : options_.listen.host;
    return "http://" + HostPort(host, port_) + "/";
}

std::vector<std::string> PageServer::NetworkUrls() const {
    std::vector<std::string> urls;
    if (!IsWildcard(options_.listen.host)) return urls;
    for (const auto& name : MachineNames())
        if (!IsLoopback(name) && name.find(':') == std::string::npos) urls.push_back("http://" + HostPort(name, port_) + "/");
    return urls;
}

bool PageServer::Addressed(const std::string& host, const std::string& origin) const {
    const auto ours = [this](const std::string& name) {
        return std::find(hosts_.begin(), hosts_.end(), Lower(name)) != hosts_.end();
    };
    if (!ours(host)) return false;
    if (origin.empty()) return true;  // not sent by a browser for its own same-origin GET
    const std::string scheme = "http://";
    return Lower(origin).starts_with(scheme) && ours(origin.substr(scheme.size()));
}

void PageServer::Routes() {
    using httplib::Request;
    using httplib::Response;
    server_->set_default_headers({
        {"Content-Security-Policy", ContentSecurityPolicy},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    });

    // Before any route: a request for another name (a DNS name rebound to this address)
    // or from another site's page is refused.
    server_->set_pre_routing_handler([this](const Request& req, Response& res) {
        if (Addressed(req.get_header_value("Host"), req.get_header_value("Origin")))
            return httplib::Server::HandlerResponse::Unhandled;
        Error(res, 403, "this server answers only requests addressed to it and from its own page");
        return httplib::Server::HandlerResponse::Handled;
    });

    for (const PageFile& file : PageFiles()) {
        const std::string path = file.path == "/index.html" ? "/" : std::string(file.path);
        server_->Get(path, [file](const Request&, Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(file.body.data(), file.body.size(), std::string(file.type).c_str());
        });
    }
    server_->Get("/favicon.ico", [](const Request&, Response& res) { res.status = 204; });
    server_->Get("/chart.js", [this](const Request&, Response& res) {
        if (chartScript_.empty()) {
            res.status = 404;
            res.set_content("the chart library is not installed (Debian: libjs-chart.js)\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "max-age=3600");
        res.set_content(chartScript_, "text/javascript; charset=utf-8");
    });

    server_->Get("/devices", [this](const Request&, Response& res) {
        auto body = hub_.Devices(SteadyClock::now());
        body["mode"] = options_.mode;
        body["send"] = options_.token.has_value();
        Json(res, 200, body);
    });

    server_->Get("/events", [this](const Request& req, Response& res) {
        // One more stream than allowed is refused at once; the browser retries later.
        if (++openStreams_ > options_.maxStreams) {
            --openStreams_;
            res.set_header("Retry-After", "5");
            Error(res, 503, "too many event streams open");
            return;
        }
        std::optional<std::uint64_t> cursor;
        const std::string last = req.get_header_value("Last-Event-ID");
        const std::string after = req.get_param_value("after");
        if (!last.empty()) cursor = EventIdFrom(last);
        else if (!after.empty()) cursor = EventIdFrom(after);
        if ((!last.empty() || !after.empty()) && !cursor) {
            --openStreams_;
            Error(res, 400, "Last-Event-ID and after= take an event id");
            return;
        }
        auto stream = std::make_shared<Stream>(openStreams_, cursor);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider("text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
            std::string out;
            if (!stream->greeted) {
                out = "retry: 1000\n\n";  // reconnect soon after a cut
                stream->greeted = true;
            }
            if (stream->nextRead) std::this_thread::sleep_until(*stream->nextRead);
            const auto batch = hub_.Read(stream->cursor, StreamBatchSize, SteadyClock::now() + options_.keepAlive);
            // A full batch: more is waiting, read on at once.
            stream->nextRead.reset();
            if (batch.events.size() < StreamBatchSize) stream->nextRead = SteadyClock::now() + StreamPace;
            if (batch.closed) {
                if (!out.empty()) sink.write(out.data(), out.size());
                sink.done();
                return true;
            }
            if (batch.restarted) out += NoticeLine({{"event", "StreamRestarted"}});
            if (batch.missed > 0) {
                // This browser fell behind (or was away) longer than the buffer reaches:
                // it goes on from the oldest event held and is told what it missed.
                const std::uint64_t first = stream->cursor.value_or(0) + 1;
                out += NoticeLine({{"event", "EventsMissed"},
                                   {"count", batch.missed},
                                   {"first", first},
                                   {"last", first + batch.missed - 1}});
            }
            for (const StreamEvent& event : batch.events) {
                out += "id: " + std::to_string(event.id) + "\ndata: ";
                out += *event.json;
                out += "\n\n";
                stream->cursor = event.id;
            }
            if (batch.events.empty() && out.empty()) out = ": keep-alive\n\n";
            // A write that the browser does not take within the write time-out fails:
            // the stream is cut off, and the browser reconnects where it was.
            return sink.write(out.data(), out.size());
        });
    });

    server_->Post("/send", [this](const Request& req, Response& res) {
        if (!options_.token) return Error(res, 403, "this server is read-only: it sends nothing to the devices");
        const std::string authorization = req.get_header_value("Authorization");
        const std::string bearer = "Bearer ";
        if (!authorization.starts_with(bearer) || !SameToken(authorization.substr(bearer.size()), *options_.token))
            return Error(res, 401, "sending needs the token that orvo serve printed at its start");
        // A JSON body: a form post from another site cannot make one without asking.
        if (!req.get_header_value("Content-Type").starts_with("application/json"))
            return Error(res, 415, "the body is a JSON object: {\"text\": …, \"device\": …}");
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
            return Error(res, 400, "the body is a JSON object with \"text\" (and \"device\", a device's key)");
        SendRequest request;
        request.text = body["text"].get<std::string>();
        if (request.text.size() > options_.maxCommand)
            return Error(res, 413, "a command is at most " + std::to_string(options_.maxCommand) + " bytes");
        while (!request.text.empty() && (request.text.back() == '\n' || request.text.back() == '\r'))
            request.text.pop_back();
        if (request.text.find_first_of("\r\n") != std::string::npos)
            return Error(res, 400, "one command line at a time");
        if (request.text.empty()) return Error(res, 400, "the command is empty");
        if (const auto device = body.find("device"); device != body.end() && !device->is_null()) {
            if (!device->is_string()) return Error(res, 400, "\"device\" is a device's key, a string");
            if (!device->get<std::string>().empty()) request.device = device->get<std::string>();
        }
        const SendOutcome outcome = send_(request);
        Json(res, outcome.status, outcome.body);
    });

    server_->set_error_handler([](const Request&, Response& res) {
        if (res.body.empty()) res.set_content("not found\n", "text/plain");
    });
    server_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        Error(res, 500, "internal error");
    });
}

void PageServer::Start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Until it runs, a stop would not reach it.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PageServer::Stop() {
    if (stopped_) return;
    stopped_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace orvo::serve
