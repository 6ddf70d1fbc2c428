/*
 * Checks the event type through a small owner class: handlers are added with Add, which returns a
 * token for Remove, and the owner's Raise passes itself and one argument object to each handler in
 * turn. A raise works on the handlers registered when it began, so changes made by a handler count
 * from the next raise. An exception from a handler ends that raise and comes out of Raise. The
 * last test adds and removes handlers from several threads while another raises.
 */
#include <zarel/event.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Zarel {

// The owner of an event is the only one that may raise it.
struct Owner {
    // Typed on the owner, so handlers receive the Owner itself; the tests raise it through Raise
    // below.
    Event<Owner, std::string> Changed;
    void Raise(std::string& value) { Changed.Raise(*this, value); }
};

TEST(Event, CallsSubscribersInOrderWithSenderAndTheSameArgumentsObject) {
    Owner owner;
    std::vector<std::string> calls;
    std::string* seen = nullptr;
    owner.Changed.Add([&](Owner& sender, std::string& arg) {
        EXPECT_EQ(&sender, &owner);
        seen = &arg;
        calls.push_back("first " + arg);
    });
    owner.Changed.Add([&](Owner&, std::string& arg) {
        // Same address, not just equal text: a handler may change the argument for those after it.
        EXPECT_EQ(&arg, seen);
        calls.push_back("second " + arg);
    });
    std::string value = "x";
    owner.Raise(value);
    EXPECT_EQ(calls, (std::vector<std::string>{"first x", "second x"}));
}

TEST(Event, RemoveByTokenAndUnknownToken) {
    Owner owner;
    int a = 0, b = 0;
    auto ta = owner.Changed.Add([&](Owner&, std::string&) { ++a; });
    owner.Changed.Add([&](Owner&, std::string&) { ++b; });
    EXPECT_TRUE(owner.Changed.Remove(ta));
    // A token works once; removing it again reports false and leaves the other handler alone.
    EXPECT_FALSE(owner.Changed.Remove(ta));
    std::string v;
    owner.Raise(v);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
}

TEST(Event, ChangesDuringARaiseCountFromTheNextRaise) {
    Owner owner;
    int late = 0, removed = 0;
    // Set after the first handler is added but before the first raise, so the handler, which
    // captures it by reference, sees the real token.
    EventToken second = 0;
    owner.Changed.Add([&](Owner& o, std::string&) {
        o.Changed.Add([&](Owner&, std::string&) { ++late; });
        o.Changed.Remove(second);
    });
    second = owner.Changed.Add([&](Owner&, std::string&) { ++removed; });
    std::string v;
    owner.Raise(v);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(removed, 1);  // it was registered when the raise began
    // This raise calls the late handler added by the first raise, so late becomes 1. The one it
    // adds itself would count from a third raise.
    owner.Raise(v);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(removed, 1);
}

// Handlers after the failing one are skipped, so after stays 0.
TEST(Event, ASubscriberFailureEndsTheRaiseAndReachesTheRaiser) {
    Owner owner;
    int after = 0;
    owner.Changed.Add([](Owner&, std::string&) { throw std::runtime_error("boom"); });
    owner.Changed.Add([&](Owner&, std::string&) { ++after; });
    std::string v;
    EXPECT_THROW(owner.Raise(v), std::runtime_error);
    EXPECT_EQ(after, 0);
}

// Each of 4 threads adds and removes 200 handlers against a raiser that runs without pause. How
// many calls happen depends on timing, so only the final state is checked.
TEST(Event, SubscribingFromManyThreadsWhileRaising) {
    Owner owner;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        std::string v;
        while (!stop) owner.Raise(v);
    });
    std::vector<std::thread> subscribers;
    for (int t = 0; t < 4; ++t)
        subscribers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto token = owner.Changed.Add([&](Owner&, std::string&) { ++calls; });
                owner.Changed.Remove(token);
            }
        });
    for (auto& t : subscribers) t.join();
    // Stopped after the subscribers are done, so raises overlap the whole run.
    stop = true;
    raiser.join();
    EXPECT_TRUE(owner.Changed.Empty());
}

}  // namespace Zarel
