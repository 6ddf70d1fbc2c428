// The bridge's parts that need no broker: broker URLs, topics, the bounded queue.

#include "bridge/bridge_queue.hpp"
#include "bridge/bridge_topics.hpp"
#include "bridge/broker_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

// Each row runs through the same checks. Without an explicit port, the scheme decides: 1883 for
// mqtt, 8883 for mqtts. IPv6 brackets are stripped from the host, and one trailing slash is
// accepted.
TEST(BrokerUrl, ReadsSchemeHostAndPort) {
    struct Case {
        std::string url;
        bool tls;
        std::string host;
        int port;
    };
    const std::vector<Case> cases{
        {"mqtt://broker.local", false, "broker.local", 1883},
        {"mqtt://10.0.0.2:1884", false, "10.0.0.2", 1884},
        {"mqtts://broker.example.org", true, "broker.example.org", 8883},
        {"mqtts://broker:9999/", true, "broker", 9999},
        {"mqtt://[::1]:1885", false, "::1", 1885},
        {"mqtt://[fe80::1]", false, "fe80::1", 1883},
    };
    for (const auto& c : cases) {
        // Names the URL in a failure message, since all rows share the same assertion lines.
        SCOPED_TRACE(c.url);
        const BrokerUrl url = ParseBrokerUrl(c.url);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
    }
    // The stored host is "::1" without brackets, so HostAndPort has to put them back; otherwise
    // the port would blur into the address.
    EXPECT_EQ(HostAndPort(ParseBrokerUrl("mqtt://[::1]:1885")), "[::1]:1885");
}

TEST(BrokerUrl, RefusesWhatIsNoBrokerUrl) {
    // Ports 0 and 65536 sit just outside the valid range 1 to 65535, and "12ab" shows that a
    // number followed by other characters is refused as a whole.
    for (const char* url : {"", "broker:1883", "http://broker", "mqtt://", "mqtt://:1883", "mqtt://host:",
                            "mqtt://host:0", "mqtt://host:65536", "mqtt://host:12ab", "mqtt://host/topic",
                            "mqtt://user@host", "mqtt://ho st", "mqtt://[::1", "mqtt://[::1]x", "mqtt://[]"}) {
        SCOPED_TRACE(url);
        // A plain EXPECT_THROW would not look at the text, and the message must tell the user the
        // expected form.
        try {
            ParseBrokerUrl(url);
            ADD_FAILURE() << "accepted";
        } catch (const BrokerUrlError& e) {
            EXPECT_NE(std::string(e.what()).find("expected mqtt://HOST[:PORT]"), std::string::npos) << e.what();
        }
    }
}

TEST(BridgeTopics, DeviceLevelIsOneSafeLevel) {
    // The first argument wins when it is not empty; the second is the fallback, and "_" stands in
    // when both are empty, so the level is never blank.
    EXPECT_EQ(DeviceTopicLevel("SN 0042", "1-2.3"), "SN_0042");
    EXPECT_EQ(DeviceTopicLevel("", "1-2.3"), "1-2.3");
    // A slash would split the level in two, and + and # are MQTT wildcards. Each such byte, like
    // the non-ASCII 0xff, becomes one underscore.
    EXPECT_EQ(DeviceTopicLevel("a/b+c#d\xff", ""), "a_b_c_d_");
    EXPECT_EQ(DeviceTopicLevel("", ""), "_");
    EXPECT_EQ(DefaultTopicPrefix().rfind("orvo/", 0), 0u);
    // The search starts at index 5, just past "orvo/", so the default prefix has exactly two
    // levels.
    EXPECT_EQ(DefaultTopicPrefix().find('/', 5), std::string::npos);
}

TEST(BridgeTopics, PrefixMustBeUsable) {
    EXPECT_NO_THROW(CheckTopicPrefix("orvo/finish-line"));
    for (const char* prefix : {"", "/orvo", "orvo/", "orvo//x", "orvo/+", "orvo/#"}) {
        SCOPED_TRACE(prefix);
        EXPECT_THROW(CheckTopicPrefix(prefix), std::invalid_argument);
    }
}

TEST(BridgeTopics, CommandTopics) {
    const TopicScheme topics("orvo/pc1");
    EXPECT_EQ(topics.DeviceEvent("SIM1", "LineReceived"), "orvo/pc1/SIM1/LineReceived");
    EXPECT_EQ(topics.DeviceState("SIM1"), "orvo/pc1/SIM1/state");
    EXPECT_EQ(topics.Status(), "orvo/pc1/status");

    const auto all = topics.CommandFor("orvo/pc1/send");
    // ASSERT stops the test here, because the next line dereferences the optional result.
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->device);
    const auto one = topics.CommandFor("orvo/pc1/SIM2/send");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->device, "SIM2");
    // Near misses: a prefix without a separator, a foreign prefix, an empty device level and one
    // level too many must all yield no command.
    for (const char* other : {"orvo/pc1", "orvo/pc1/", "orvo/pc1send", "orvo/pc2/send", "orvo/pc1/SIM2/state",
                              "orvo/pc1//send", "orvo/pc1/a/b/send"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(topics.CommandFor(other));
    }
}

TEST(OutboundQueue, DropsTheOldestWhenFullAndCountsThem) {
    OutboundQueue queue(3);
    // With room for three, pushing 4 evicts 1 and pushing 5 evicts 2, leaving 3, 4, 5.
    for (int i = 1; i <= 5; ++i) queue.Push({"t", std::to_string(i)});
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Dropped(), 2u);
    // Taking the unreported count resets it, while the running total from Dropped stays.
    EXPECT_EQ(queue.TakeUnreportedDrops(), 2u);
    EXPECT_EQ(queue.TakeUnreportedDrops(), 0u);

    // A message put back while the queue is full is the oldest of all: it goes.
    queue.PushFront({"t", "0"});
    EXPECT_EQ(queue.Dropped(), 3u);
    std::vector<std::string> order;
    while (!queue.Empty()) order.push_back(queue.PopFront().payload);
    EXPECT_EQ(order, (std::vector<std::string>{"3", "4", "5"}));

    // With room to spare, a message put back goes ahead of those already waiting, which keeps the
    // sending order.
    queue.Push({"t", "6"});
    queue.PushFront({"t", "5"});
    EXPECT_EQ(queue.PopFront().payload, "5");
    EXPECT_EQ(queue.PopFront().payload, "6");
}

}  // namespace
}  // namespace orvo
