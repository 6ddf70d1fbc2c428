/*
 * Keeps one broker connection going from a thread of its own and reports what happens through the
 * MqttClientEvents callbacks. Run calls Connect while no socket is open and Serve while one is;
 * their Step says to go on, to retry after a growing pause, or to end the thread. OnConnect runs
 * inside mosquitto_loop and leaves its outcome in sessionUp_, everConnected_ and refusal_, which
 * Serve and Down act on. mutex_ guards the stop flags, ended_ and the last logged error, which
 * other threads touch too.
 */
#include "bridge/mqtt_client.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvo {

// libmosquitto's process-wide set-up, held while any client lives.
struct MqttClient::Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The static holds only a weak_ptr, so the last client to go triggers the clean-up and a later
    // one initialises again. The mutex keeps two first clients from each creating a Library.
    static std::shared_ptr<Library> Acquire() {
        static std::mutex mutex;
        static std::weak_ptr<Library> current;
        const std::lock_guard lock(mutex);
        auto library = current.lock();
        if (!library) {
            library = std::make_shared<Library>();
            current = library;
        }
        return library;
    }
};

namespace {

MqttClient* Self(void* object) { return static_cast<MqttClient*>(object); }

// How long a connection may wait for the broker's answer (CONNACK).
constexpr auto ConnectTimeout = std::chrono::seconds(10);

// The connection refusals that the same settings would meet again.
bool RefusalIsFinal(int connack) { return connack != 3; }  // 3: server unavailable, try later

// Before a TLS attempt: libmosquitto 2.0 spins on a TLS socket whose connection was
// refused, without reporting it, so reachability is tried with plain TCP first.
std::optional<std::string> TcpUnreachable(const std::string& host, std::uint16_t port) {
    // The address family stays unspecified, so both IPv4 and IPv6 addresses are tried.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); result != 0)
        return std::string(gai_strerror(result));
    std::string why = "no address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd wait{fd, POLLOUT, 0};
                // Each address gets up to 5 seconds, so two silent ones can take 10.
                error = ::poll(&wait, 1, 5000) == 1 ? 0 : ETIMEDOUT;
                socklen_t length = sizeof error;
                // poll also reports a failed connection as ready, so the real outcome has to be
                // read from the socket.
                if (error == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        }
        ::close(fd);
        if (error == 0) {
            ::freeaddrinfo(found);
            return std::nullopt;
        }
        // The last address's error is the one reported if none answers.
        why = std::strerror(error);
    }
    ::freeaddrinfo(found);
    return why;
}

void Check(int result, const char* what) {
    if (result != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + MqttClient::ErrorText(result));
}

}  // namespace

std::string MqttClient::ErrorText(int result) {
    // Here the cause is in errno, so this must be called before anything else can overwrite it.
    if (result == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(result);
}

MqttClient::MqttClient(MqttClientOptions options, MqttClientEvents events)
    : library_(Library::Acquire()), options_(std::move(options)), events_(std::move(events)) {
    // A null id makes the library generate one, which it accepts only with a clean session. The
    // `this` passed along is what the callbacks get back through Self, so the object must keep its
    // address.
    mosq_ = mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), options_.cleanSession,
                          this);
    if (!mosq_) throw std::runtime_error(std::string("cannot create an MQTT client: ") + std::strerror(errno));
    try {
        Check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT protocol");
        Check(mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY");
        // Run drives mosquitto_loop itself instead of using the library's thread, so the library
        // has to be told that Publish may come from another thread.
        Check(mosquitto_threaded_set(mosq_, true), "threaded mode");
        Check(mosquitto_max_inflight_messages_set(mosq_, options_.maxInflight), "in-flight window");
        if (!options_.username.empty())
            Check(mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                            options_.password.empty() ? nullptr : options_.password.c_str()),
                  "credentials");
        if (options_.will)
            Check(mosquitto_will_set(mosq_, options_.will->topic.c_str(), static_cast<int>(options_.will->payload.size()),
                                     options_.will->payload.data(), options_.will->qos, options_.will->retain),
                  "last will");
        if (options_.tls) {
            if (options_.caFile.empty())
                Check(mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "system certificates");
            const auto file = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
            // libmosquitto takes no client certificate without a CA file or folder: the
            // system's folder stands in beside its own certificates.
            const char* caFolder = options_.caFile.empty() && !options_.certFile.empty() ? "/etc/ssl/certs" : nullptr;
            // With neither file given, the system certificates enabled above are enough and
            // mosquitto_tls_set is skipped.
            const bool certificates = !options_.caFile.empty() || !options_.certFile.empty();
            const int result = certificates ? mosquitto_tls_set(mosq_, file(options_.caFile), caFolder,
                                                                file(options_.certFile), file(options_.keyFile), nullptr)
                                            : MOSQ_ERR_SUCCESS;
            if (result != MOSQ_ERR_SUCCESS)
                throw std::runtime_error("TLS set-up failed (are --ca-file, --cert and --key readable?): " +
                                         ErrorText(result));
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handle is freed here.
        mosquitto_destroy(mosq_);
        throw;
    }
    mosquitto_connect_with_flags_callback_set(mosq_, [](mosquitto*, void* self, int result, int flags) {
        // Runs before the connected event, so sessionUp_ is already set when the handler is
        // called. A refusal is only recorded; Serve ends or retries later.
        Self(self)->OnConnect(result);
        if (result == 0 && Self(self)->events_.connected) Self(self)->events_.connected((flags & 1) != 0);
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
        if (Self(self)->events_.published) Self(self)->events_.published(mid);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
        if (!Self(self)->events_.message || !message || !message->topic) return;
        // Both views point into memory the library frees after the callback, so a handler must
        // copy what it keeps.
        Self(self)->events_.message(
            message->topic,
            std::string_view(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)));
    });
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
        Self(self)->OnLog(level, text);
    });
}

MqttClient::~MqttClient() {
    // The thread must be joined before the handle it loops on is destroyed.
    Stop();
    mosquitto_destroy(mosq_);
}

void MqttClient::Start() {
    // A second call does nothing while the thread is joinable. After Stop, stopping_ stays set, so
    // a new thread would end at once.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

int MqttClient::Publish(const std::string& topic, std::string_view payload, int qos, bool retain, int* mid) {
    // The result is passed on unchanged: the publisher requeues on a missing or lost connection
    // and drops the message on other errors.
    return mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
}

int MqttClient::Subscribe(const std::string& pattern, int qos) {
    return mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos);
}

// Ends the session in an orderly way, so that the broker does not send the last will. If the
// network thread has not finished within `timeout`, Stop ends it regardless.
void MqttClient::Disconnect(std::chrono::milliseconds timeout) {
    {
        const std::lock_guard lock(mutex_);
        if (ended_ || !thread_.joinable()) return;
        disconnecting_ = true;
    }
    // Cuts short a retry pause; with no socket open, Run then ends without a DISCONNECT to write.
    wake_.notify_all();
    mosquitto_disconnect(mosq_);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [this] { return ended_; });
    // Released first because Stop locks the same mutex.
    lock.unlock();
    Stop();
}

void MqttClient::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for the step in progress, up to about 250 ms in the loop and longer in a TCP probe.
    // Must not be called from an event raised on the network thread, which would join itself.
    if (thread_.joinable()) thread_.join();
}

void MqttClient::OnConnect(int result) {
    if (result == 0) {
        // Never cleared: after one success, a TLS error counts as passing and is retried, not
        // fatal.
        everConnected_ = true;
        sessionUp_ = true;
        return;
    }
    // Code 3 leaves refusal_ empty, so Serve retries; code 5, not authorized, is final.
    if (RefusalIsFinal(result)) refusal_ = mosquitto_connack_string(result);
}

void MqttClient::OnLog(int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    const std::lock_guard lock(mutex_);
    lastError_ = text;
}

bool MqttClient::WaitRetry(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // False means stop instead of retry. The predicate is tested before sleeping, so a flag set
    // earlier is not missed.
    return !wake_.wait_for(lock, delay, [this] { return stopping_ || disconnecting_; });
}

// The network thread's state between steps.
struct MqttClient::RunState {
    RetryBackoff backoff;
    bool socketOpen = false;
    bool attempted = false;  // connect_async once; after that the stored settings are reused
    bool downReported = false;
    std::chrono::steady_clock::time_point attemptStarted{};
};

void MqttClient::Run() {
    RunState state{RetryBackoff(options_.firstRetryDelay, options_.longestRetryDelay)};
    while (Running(state)) {
        std::string reason;
        const Step step = state.socketOpen ? Serve(state, reason) : Connect(state, reason);
        if (step == Step::End) break;
        if (step == Step::Retry) {
            // Down comes before Next because it resets the backoff after a working session.
            Down(state, reason);
            if (!WaitRetry(state.backoff.Next())) break;
        }
    }
    const std::lock_guard lock(mutex_);
    // Reached on every way out of the loop, including a fatal failure, so a waiting Disconnect
    // wakes early.
    ended_ = true;
    wake_.notify_all();
}

// An orderly end still runs the loop until the DISCONNECT is written.
bool MqttClient::Running(const RunState& state) {
    const std::lock_guard lock(mutex_);
    // stopping_ ends the loop at once; disconnecting_ ends it only when the socket is closed.
    return !stopping_ && !(disconnecting_ && !state.socketOpen);
}

MqttClient::Step MqttClient::Connect(RunState& state, std::string& reason) {
    if (options_.tls) {
        if (auto why = TcpUnreachable(options_.host, options_.port)) {
            reason = std::move(*why);
            return Step::Retry;
        }
    }
    state.attemptStarted = std::chrono::steady_clock::now();
    const int result = state.attempted ? mosquitto_reconnect_async(mosq_)
                                       : mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                                                 options_.keepAliveSeconds);
    if (result == MOSQ_ERR_SUCCESS) {
        // Set only on success, so a failed first call is repeated with the full host and port.
        state.attempted = true;
        state.socketOpen = true;
        return Step::Go;
    }
    if (result == MOSQ_ERR_INVAL) return Fail("the MQTT settings were refused: " + ErrorText(result));
    if (result == MOSQ_ERR_TLS && !everConnected_) return Fail(TlsFailure());
    reason = ErrorText(result);
    return Step::Retry;
}

MqttClient::Step MqttClient::Serve(RunState& state, std::string& reason) {
    // Waits at most 250 ms for traffic, which bounds how late a stop request or the CONNACK
    // timeout is noticed.
    int result = mosquitto_loop(mosq_, 250, 1);
    if (result == MOSQ_ERR_SUCCESS && !sessionUp_ &&
        std::chrono::steady_clock::now() - state.attemptStarted > ConnectTimeout) {
        mosquitto_disconnect(mosq_);  // the broker took the connection but never answered it
        // Turned into an error so that it takes the same path as a lost connection below.
        result = MOSQ_ERR_CONN_LOST;
    }
    if (result == MOSQ_ERR_SUCCESS) {
        if (sessionUp_) state.downReported = false;
        return Step::Go;
    }
    reason = ErrorText(result);
    // Must precede Running: with disconnecting_ set, a closed socket is what makes it false, so an
    // orderly end is not reported as a loss.
    state.socketOpen = false;
    if (!Running(state)) return Step::End;
    if (refusal_) return Fail("the broker refused the connection: " + *refusal_);
    if (result == MOSQ_ERR_TLS && !everConnected_) return Fail(TlsFailure());
    return Step::Retry;
}

// Said once a connection is lost, and once for a run of failed attempts.
void MqttClient::Down(RunState& state, const std::string& reason) {
    // A lost session is reported, the failed attempts after it are silent, and Serve clears
    // downReported once a session is up again.
    if (sessionUp_ || !state.downReported) {
        if (events_.lost) events_.lost(reason);
        state.downReported = true;
    }
    // Only a session that was up resets the delay; failed attempts keep lengthening it. Tested
    // before the flag is cleared below.
    if (sessionUp_) state.backoff.Reset();
    sessionUp_ = false;
}

MqttClient::Step MqttClient::Fail(const std::string& reason) {
    if (events_.fatal) events_.fatal(reason);
    return Step::End;
}

// A certificate the broker's does not match fails the same way every time.
std::string MqttClient::TlsFailure() {
    // OnLog may be writing lastError_ from another thread that is inside a library call.
    const std::lock_guard lock(mutex_);
    return "TLS with the broker failed" + (lastError_.empty() ? std::string() : ": " + lastError_);
}

}  // namespace orvo
