#include "bridge/bridge_publisher.hpp"

#include <mosquitto.h>

namespace orvo {

namespace {
constexpr auto RetryPause = std::chrono::milliseconds(50);
}  // namespace

BridgePublisher::BridgePublisher(std::size_t capacity, std::size_t window, SendFunction send, DropReport dropReport)
    : window_(window == 0 ? 1 : window), send_(std::move(send)), dropReport_(std::move(dropReport)), queue_(capacity) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

BridgePublisher::~BridgePublisher() {
    thread_.request_stop();
    wake_.notify_all();
}

void BridgePublisher::Enqueue(OutboundMessage message) {
    {
        const std::lock_guard lock(mutex_);
        queue_.Push(std::move(message));
    }
    wake_.notify_all();
}

void BridgePublisher::Connected(std::optional<OutboundMessage> announce) {
    {
        const std::lock_guard lock(mutex_);
        connected_ = true;
        if (announce) first_.push_front(std::move(*announce));
    }
    wake_.notify_all();
}

void BridgePublisher::Lost() {
    {
        const std::lock_guard lock(mutex_);
        connected_ = false;
        // QoS 0 messages not yet written are gone with the connection; QoS 1/2 ones
        // the client sends again.
        std::erase_if(inflight_, [](const auto& entry) { return entry.second == 0; });
    }
    wake_.notify_all();
}

void BridgePublisher::Acknowledged(int mid) {
    {
        const std::lock_guard lock(mutex_);
        if (inflight_.erase(mid) == 0) earlyAcks_.insert(mid);
    }
    wake_.notify_all();
}

bool BridgePublisher::Flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return wake_.wait_until(lock, deadline, [this] { return Idle(); });
}

std::size_t BridgePublisher::Pending() const {
    const std::lock_guard lock(mutex_);
    return queue_.Size() + first_.size() + (sending_ ? 1 : 0) + inflight_.size();
}

std::uint64_t BridgePublisher::Dropped() const {
    const std::lock_guard lock(mutex_);
    return queue_.Dropped();
}

void BridgePublisher::Run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const bool ready = wake_.wait(lock, stop, [this] {
            return connected_ && (!first_.empty() || (!queue_.Empty() && inflight_.size() < window_));
        });
        if (!ready) break;
        if (first_.empty()) {
            if (const auto dropped = queue_.TakeUnreportedDrops(); dropped > 0 && dropReport_) {
                lock.unlock();
                auto report = dropReport_(dropped);
                lock.lock();
                if (report) first_.push_back(std::move(*report));
                continue;
            }
        }
        const bool announcement = !first_.empty();
        OutboundMessage message = announcement ? std::move(first_.front()) : queue_.PopFront();
        if (announcement) first_.pop_front();
        // Until Send returns the message is in no queue and not in flight: without this
        // a Flush would count it done.
        sending_ = true;
        lock.unlock();
        int mid = 0;
        const int result = send_(message, &mid);
        lock.lock();
        sending_ = false;
        if (result == MOSQ_ERR_SUCCESS) {
            if (earlyAcks_.erase(mid) == 0) inflight_.emplace(mid, message.qos);
        } else if (result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST) {
            // Not taken: it goes first once the connection is back, which the client's
            // events tell; until then a try every RetryPause.
            if (announcement)
                first_.push_front(std::move(message));
            else
                queue_.PushFront(std::move(message));
            wake_.wait_for(lock, stop, RetryPause, [this] { return !connected_; });
        }
        // Any other result (a payload too large for the broker, for example) would fail
        // again: the message is dropped rather than block everything behind it.
        wake_.notify_all();
    }
}

}  // namespace orvo
