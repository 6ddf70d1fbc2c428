#pragma once

// The bridge's own queue of messages for the broker: what the devices sent while the
// broker was unreachable, or faster than it takes them. Bounded; when full, the
// oldest message makes room for the newest and is counted as dropped. Not locked:
// the publisher holds its lock around it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace orvo {

struct OutboundMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

class OutboundQueue {
public:
    explicit OutboundQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Appends, dropping the oldest message when full.
    void Push(OutboundMessage message) {
        if (messages_.size() >= capacity_) {
            messages_.pop_front();
            ++dropped_;
            ++droppedUnreported_;
        }
        messages_.push_back(std::move(message));
    }
    // Puts a message that could not be handed over back at the front.
    void PushFront(OutboundMessage message) {
        if (messages_.size() >= capacity_) {  // it is the oldest of all: it goes
            ++dropped_;
            ++droppedUnreported_;
            return;
        }
        messages_.push_front(std::move(message));
    }
    OutboundMessage PopFront() {
        OutboundMessage front = std::move(messages_.front());
        messages_.pop_front();
        return front;
    }

    bool Empty() const { return messages_.empty(); }
    std::size_t Size() const { return messages_.size(); }
    std::size_t Capacity() const { return capacity_; }
    std::uint64_t Dropped() const { return dropped_; }
    // The drops since the last call, for one diagnostic about them.
    std::uint64_t TakeUnreportedDrops() {
        const auto count = droppedUnreported_;
        droppedUnreported_ = 0;
        return count;
    }

private:
    std::size_t capacity_;
    std::deque<OutboundMessage> messages_;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedUnreported_ = 0;
};

}  // namespace orvo
