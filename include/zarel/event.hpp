#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Zarel {

namespace detail {
// Lets the library's own code, beside the Sender class, raise a Sender's events.
template <class Sender>
struct EventAccess;
}  // namespace detail

// Identifies one subscription; Remove() takes it back.
using EventToken = std::uint64_t;

// A multicast event in the manner of .NET events.
//
// Subscribers are called in subscription order with the sender and one arguments
// object passed by reference, so a relay can raise the very same object again.
// A raise calls the subscribers registered when it began; adding and removing is
// safe from any thread, also from inside a subscriber during a raise. An exception
// thrown by a subscriber ends the raise and propagates to the raiser.
// Only the owning class (Sender) raises.
template <class Sender, class Args>
class Event {
public:
    using Handler = std::function<void(Sender&, Args&)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    EventToken Add(Handler handler) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*list_);
        EventToken token = ++lastToken_;
        next->push_back({token, std::move(handler)});
        list_ = std::move(next);
        return token;
    }

    // Returns false when the token is not (or no longer) subscribed.
    bool Remove(EventToken token) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>();
        next->reserve(list_->size());
        for (const auto& entry : *list_)
            if (entry.token != token) next->push_back(entry);
        if (next->size() == list_->size()) return false;
        list_ = std::move(next);
        return true;
    }

    bool Empty() const { return Snapshot()->empty(); }

private:
    friend Sender;
    friend struct detail::EventAccess<Sender>;

    struct Entry {
        EventToken token;
        Handler handler;
    };
    using List = std::vector<Entry>;

    std::shared_ptr<const List> Snapshot() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

    static void Call(const List& subscribers, Sender& sender, Args& args) {
        for (const auto& entry : subscribers) entry.handler(sender, args);
    }

    void Raise(Sender& sender, Args& args) const { Call(*Snapshot(), sender, args); }

    mutable std::mutex mutex_;
    std::shared_ptr<const List> list_ = std::make_shared<List>();
    EventToken lastToken_ = 0;
};

}  // namespace Zarel
