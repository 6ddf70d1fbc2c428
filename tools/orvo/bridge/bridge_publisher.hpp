#pragma once

// Hands the bridge's messages to the broker in order, from a thread of its own, so
// that a device's reading thread never waits for the network. Messages wait in the
// bounded OutboundQueue while the broker is away; once handed over, a QoS 1/2 message
// is the MQTT client's to resend until the broker acknowledges it, and at most
// `window` of them are unacknowledged at a time.

#include "bridge/bridge_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace orvo {

class BridgePublisher {
public:
    // The MQTT client's publish: its result (0 on success) and the message id.
    using SendFunction = std::function<int(const OutboundMessage& message, int* mid)>;
    // A message to publish first once `dropped` events have gone, if any.
    using DropReport = std::function<std::optional<OutboundMessage>(std::uint64_t dropped)>;

    BridgePublisher(std::size_t capacity, std::size_t window, SendFunction send, DropReport dropReport);
    ~BridgePublisher();  // stops the thread; what is left is lost
    BridgePublisher(const BridgePublisher&) = delete;
    BridgePublisher& operator=(const BridgePublisher&) = delete;

    // Any thread: in the order of the calls.
    void Enqueue(OutboundMessage message);

    // From the MQTT client's events. `announce` goes out before anything queued.
    void Connected(std::optional<OutboundMessage> announce);
    void Lost();
    void Acknowledged(int mid);

    // Waits until everything enqueued so far has been acknowledged, up to `deadline`.
    bool Flush(std::chrono::steady_clock::time_point deadline);
    // What is neither acknowledged nor handed over.
    std::size_t Pending() const;
    std::uint64_t Dropped() const;

private:
    void Run(std::stop_token stop);
    bool Idle() const { return queue_.Empty() && first_.empty() && !sending_ && inflight_.empty(); }

    const std::size_t window_;
    SendFunction send_;
    DropReport dropReport_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    OutboundQueue queue_;
    std::deque<OutboundMessage> first_;  // announcements and drop reports
    std::unordered_map<int, int> inflight_;  // message id -> QoS
    std::unordered_set<int> earlyAcks_;  // acknowledged before Send returned
    bool sending_ = false;  // a message is out of the queues, inside Send: neither taken nor lost yet
    bool connected_ = false;
    std::jthread thread_;  // last: stopped before the rest goes
};

}  // namespace orvo
