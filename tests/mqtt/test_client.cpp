/*
 * Wraps a libmosquitto client whose callbacks run on the library's network thread while the test
 * calls in from its own. The two sides meet in messages_, acknowledged_ and subscribed_, guarded
 * by mutex_: a callback changes one of them under the lock, then notifies changed_, on which the
 * waiting methods sleep. The constructor returns only after a subscription has been acknowledged,
 * so a test can publish right away without racing it.
 */
#include "test_client.hpp"

#include <mosquitto.h>

#include <stdexcept>

namespace orvo::test {

namespace {
// libmosquitto hands back the pointer given to mosquitto_new, here the TestClient; the callbacks
// are C function pointers and cannot capture it.
TestClient* Self(void* object) { return static_cast<TestClient*>(object); }
}  // namespace

TestClient::TestClient(std::uint16_t port, const std::string& pattern, int qos, const std::string& clientId,
                       const Login& login)
    : pattern_(pattern), qos_(qos) {
    mosquitto_lib_init();
    // Without an id the library makes one up, which it allows only with a clean session; with an
    // id the broker keeps the session across reconnects.
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
    if (!mosq_) throw std::runtime_error("mosquitto_new failed");
    if (!login.user.empty() &&
        mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str()) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("mosquitto_username_pw_set failed");
    // Retries at a steady one second, without back-off.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // Everything below runs on libmosquitto's network thread.
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int result) {
        // Subscribing here rather than once in the constructor repeats it after every reconnect.
        if (result == 0) mosquitto_subscribe(m, nullptr, Self(self)->pattern_.c_str(), Self(self)->qos_);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
        {
            const std::lock_guard lock(Self(self)->mutex_);
            Self(self)->subscribed_ = true;
        }
        Self(self)->changed_.notify_all();
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
        {
            const std::lock_guard lock(Self(self)->mutex_);
            Self(self)->acknowledged_.insert(mid);
        }
        Self(self)->changed_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
        // The library frees the message after the callback, so everything is copied. The payload
        // is not null-terminated and needs its length.
        ReceivedMessage received{message->topic,
                                 std::string(static_cast<const char*>(message->payload),
                                             static_cast<std::size_t>(message->payloadlen)),
                                 message->retain, std::chrono::steady_clock::now()};
        {
            const std::lock_guard lock(Self(self)->mutex_);
            Self(self)->messages_.push_back(std::move(received));
        }
        Self(self)->changed_.notify_all();
    });
    // The callbacks are set by now, so none is missed. The async call leaves the connecting to the
    // network thread.
    if (mosquitto_connect_async(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot connect to the test broker");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return subscribed_; }))
        throw std::runtime_error("no subscription acknowledged by the test broker");
}

TestClient::~TestClient() {
    // Disconnect, stop, destroy: once the thread has stopped, no callback can touch the members
    // being destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

void TestClient::Publish(const std::string& topic, const std::string& payload, int qos) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
}

bool TestClient::PublishAcknowledged(const std::string& topic, const std::string& payload) {
    // An acknowledgement that comes before the wait is kept in the set.
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
        MOSQ_ERR_SUCCESS)
        return false;
    // The network thread needs mutex_ to record the acknowledgement, so the lock is taken only
    // after publishing.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return acknowledged_.count(mid) > 0; });
}

// done runs with mutex_ held: it must not call Received() or another locking method, which would
// deadlock.
bool TestClient::WaitFor(const std::function<bool(const Messages&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

TestClient::Messages TestClient::Received() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace orvo::test
