#pragma once

/// @file
/// Zarel::Event, the multicast event of the manager and of every connection.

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

/// Identifies one subscription to one Event: Event::Add() returns it, Event::Remove()
/// takes it back. Tokens are never reused within one event.
using EventToken = std::uint64_t;

/// A multicast event in the manner of .NET events: a list of handlers that the owning
/// class calls one after the other.
///
/// @tparam Sender the class that owns and raises the event (OrvoUsb or OrvoUsbDevice);
///         only it can raise.
/// @tparam Args the arguments type: DataReceivedEventArgs, DeviceChangedEventArgs,
///         HeartbeatReceivedEventArgs or EventArgs.
///
/// A raise calls the handlers that were subscribed when it began, in subscription order,
/// each with the sender and the same arguments object (passed by reference, so a relay
/// can raise that very object again). A handler added or removed during a raise counts
/// from the next raise on.
///
/// Threads: a raise runs its handlers on the raising thread; the events of OrvoUsb and
/// OrvoUsbDevice say which thread that is. Add() and Remove() are safe from any thread,
/// also from inside a handler during a raise. Because a raise works on the list of its
/// beginning, a handler may still be running on another thread when Remove() has
/// returned: whatever a handler uses must stay valid until then (share it through a
/// `std::shared_ptr` captured by the handler, for instance).
///
/// Failure: an exception thrown by a handler ends the raise (the handlers after it are
/// not called for this raise) and propagates to the code that raised the event; where
/// the library catches it instead, the raising operation says so.
///
/// @code
/// Zarel::EventToken token = manager.LineReceived.Add(
///     [](Zarel::OrvoUsb&, Zarel::DataReceivedEventArgs& e) { std::puts(e.Data.c_str()); });
/// ...
/// manager.LineReceived.Remove(token);
/// @endcode
template <class Sender, class Args>
class Event {
public:
    /// A handler: called with the sender (the owning object) and the arguments.
    using Handler = std::function<void(Sender&, Args&)>;

    /// An event without handlers.
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    /// Subscribes `handler`; it is called from the next raise on.
    /// @return the token that Remove() takes to unsubscribe this very subscription.
    /// Adding the same callable twice subscribes it twice, with two tokens.
    EventToken Add(Handler handler) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<List>(*list_);
        EventToken token = ++lastToken_;
        next->push_back({token, std::move(handler)});
        list_ = std::move(next);
        return token;
    }

    /// Unsubscribes the subscription that `token` names; raises that begin afterwards
    /// no longer call it (a raise already running still may).
    /// @return false when the token is not, or no longer, subscribed to this event.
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

    /// True when no handler is subscribed at this moment.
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
    // Every event starts with one shared empty list, so making an event allocates
    // nothing: an enumeration pass makes a connection object, with its four events, for
    // every device it tries.
    static const std::shared_ptr<const List>& EmptyList() {
        static const std::shared_ptr<const List> empty = std::make_shared<const List>();
        return empty;
    }

    std::shared_ptr<const List> list_ = EmptyList();
    EventToken lastToken_ = 0;
};

}  // namespace Zarel
