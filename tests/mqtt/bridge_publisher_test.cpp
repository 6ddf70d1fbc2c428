// The bridge's publisher and its devices' topics, against a stand-in for the MQTT client:
// what it keeps when the connection goes, what it waits for, and what a replugged
// device is called.

#include "bridge/bridge_devices.hpp"
#include "bridge/bridge_publisher.hpp"

#include "support/sim_fixture.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/simulated_bus.hpp>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Zarel::Testing::kDeadline;
using Zarel::Testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// The MQTT client as the publisher sees it: each publish's result as the test chose,
// message ids counted, what was taken kept in order.
class StandInClient {
public:
    // The results of the next publishes; after them every publish succeeds.
    void FailNext(std::deque<int> results) {
        const std::lock_guard lock(mutex_);
        results_ = std::move(results);
    }
    // Called inside each successful publish, before it returns (as the network thread
    // may acknowledge a message before the publishing thread hears its id).
    void DuringPublish(std::function<void(int mid)> action) {
        const std::lock_guard lock(mutex_);
        during_ = std::move(action);
    }

    int Publish(const OutboundMessage& message, int* mid) {
        std::function<void(int)> during;
        {
            const std::lock_guard lock(mutex_);
            ++attempts_;
            if (!results_.empty()) {
                const int result = results_.front();
                results_.pop_front();
                changed_.notify_all();
                if (result != MOSQ_ERR_SUCCESS) return result;
            }
            *mid = ++lastMid_;
            taken_.push_back(message);
            mids_.push_back(*mid);
            during = during_;
        }
        changed_.notify_all();
        if (during) during(*mid);
        return MOSQ_ERR_SUCCESS;
    }

    std::vector<OutboundMessage> Taken() const {
        const std::lock_guard lock(mutex_);
        return taken_;
    }
    std::vector<int> Mids() const {
        const std::lock_guard lock(mutex_);
        return mids_;
    }
    bool WaitForTaken(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return taken_.size() >= count; });
    }
    int Attempts() const {
        const std::lock_guard lock(mutex_);
        return attempts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> results_;
    std::function<void(int)> during_;
    std::vector<OutboundMessage> taken_;
    std::vector<int> mids_;
    int lastMid_ = 0;
    int attempts_ = 0;
};

struct PublisherTest : ::testing::Test {
    StandInClient client;
    BridgePublisher publisher{100, 10,
                              [this](const OutboundMessage& m, int* mid) { return client.Publish(m, mid); }, {}};

    static OutboundMessage Message(const std::string& payload, int qos = 1) { return {"t", payload, qos, false}; }
    static std::vector<std::string> Payloads(const std::vector<OutboundMessage>& messages) {
        std::vector<std::string> payloads;
        for (const auto& m : messages) payloads.push_back(m.payload);
        return payloads;
    }
};

// A publish the client refused because the connection had gone is not lost: it goes
// again, first, once the connection is back.
TEST_F(PublisherTest, KeepsAMessageWhosePublishFailedWithTheConnection) {
    client.FailNext({MOSQ_ERR_NO_CONN, MOSQ_ERR_CONN_LOST});
    publisher.Connected(std::nullopt);
    publisher.Enqueue(Message("A"));
    publisher.Enqueue(Message("B"));
    ASSERT_TRUE(WaitUntil([&] { return client.Attempts() >= 2; }));
    publisher.Lost();
    publisher.Connected(std::nullopt);
    ASSERT_TRUE(client.WaitForTaken(2));
    EXPECT_EQ(Payloads(client.Taken()), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(publisher.Dropped(), 0u);
    // Handed over, not yet acknowledged (once each publish call has returned).
    EXPECT_TRUE(WaitUntil([&] { return publisher.Pending() == 2; })) << publisher.Pending();
}

// The network thread may acknowledge a message before its publish call has returned
// its id: that acknowledgement is kept, and the message is not waited for again. Nor is
// a flush done while a publish call is still under way, even with everything before it
// acknowledged.
TEST_F(PublisherTest, KeepsAnAcknowledgementThatCameBeforeThePublishReturned) {
    std::atomic<int> doneDuringPublish{0};
    client.DuringPublish([this, &doneDuringPublish](int mid) {
        publisher.Acknowledged(mid);
        if (publisher.Flush(Clock::now())) ++doneDuringPublish;
    });
    publisher.Connected(std::nullopt);
    for (int i = 0; i < 5; ++i) publisher.Enqueue(Message(std::to_string(i)));
    EXPECT_TRUE(publisher.Flush(Clock::now() + kDeadline));
    EXPECT_EQ(doneDuringPublish.load(), 0);
    EXPECT_EQ(publisher.Pending(), 0u);
    EXPECT_EQ(client.Taken().size(), 5u);
}

// QoS 0 messages in flight when the connection goes are gone with it: nobody will
// acknowledge them, and the flush does not wait for them. QoS 1 ones are resent by the
// client, so the flush waits for those.
TEST_F(PublisherTest, DoesNotWaitForQos0MessagesInFlightAtALoss) {
    publisher.Connected(std::nullopt);
    publisher.Enqueue(Message("fire and forget", 0));
    publisher.Enqueue(Message("at least once", 1));
    ASSERT_TRUE(client.WaitForTaken(2));
    ASSERT_TRUE(WaitUntil([&] { return publisher.Pending() == 2; }));  // both publish calls have returned
    publisher.Lost();
    EXPECT_EQ(publisher.Pending(), 1u);
    publisher.Acknowledged(client.Mids().at(1));
    EXPECT_TRUE(publisher.Flush(Clock::now() + kDeadline));
}

// Flush waits until the broker has acknowledged what was handed over, not only until
// the queue is empty.
TEST_F(PublisherTest, FlushWaitsForTheBrokersAcknowledgements) {
    publisher.Connected(std::nullopt);
    publisher.Enqueue(Message("A"));
    publisher.Enqueue(Message("B", 2));
    ASSERT_TRUE(client.WaitForTaken(2));
    ASSERT_TRUE(WaitUntil([&] { return publisher.Pending() == 2; }));
    EXPECT_FALSE(publisher.Flush(Clock::now() + 100ms));
    EXPECT_EQ(publisher.Pending(), 2u);

    std::thread broker([&] {
        for (const int mid : client.Mids()) publisher.Acknowledged(mid);
    });
    EXPECT_TRUE(publisher.Flush(Clock::now() + kDeadline));
    broker.join();
    EXPECT_EQ(publisher.Pending(), 0u);
}

// The announcement goes out before anything queued, on every connection.
TEST_F(PublisherTest, TheAnnouncementGoesFirst) {
    publisher.Enqueue(Message("queued while away"));
    publisher.Connected(Message("online"));
    ASSERT_TRUE(client.WaitForTaken(2));
    EXPECT_EQ(Payloads(client.Taken()), (std::vector<std::string>{"online", "queued while away"}));
}

class BridgeDevicesTest : public Zarel::Testing::SimBusTest {
protected:
    std::shared_ptr<Zarel::OrvoUsbDevice> PlugAndConnect(const std::string& serial) {
        Zarel::Sim::VirtualDeviceOptions options;
        options.SerialNumber = serial;
        plugged_ = bus().Plug(options);
        std::shared_ptr<Zarel::OrvoUsbDevice> connected;
        EXPECT_TRUE(WaitUntil([&] {
            for (auto& device : manager_->GetConnectedDevices())
                if (device->Info().Path == plugged_->Path()) connected = device;
            return connected != nullptr;
        }));
        return connected;
    }
    void SetUp() override {
        SimBusTest::SetUp();
        manager_.emplace();
        manager_->Start();
        publisher_.Connected(std::nullopt);
    }
    void TearDown() override {
        manager_.reset();
        SimBusTest::TearDown();
    }

    std::optional<Zarel::OrvoUsb> manager_;
    std::shared_ptr<Zarel::Sim::VirtualDevice> plugged_;
    StandInClient client_;
    BridgePublisher publisher_{100, 100, [this](const OutboundMessage& m, int* mid) { return client_.Publish(m, mid); },
                               {}};
    BridgeDevices devices_{TopicScheme("p"), 1, publisher_};
};

// Unplugged and plugged in again, a device is a new connection with a new Id; on the
// broker it is the same device: the same topic level, and its seq goes on.
TEST_F(BridgeDevicesTest, ARepluggedDeviceKeepsItsTopicLevelAndItsSeqGoesOn) {
    const auto first = PlugAndConnect("SN1");
    ASSERT_TRUE(first);
    devices_.Publish(EventKind::DeviceConnected, first, {});
    devices_.Publish(EventKind::LineReceived, first, "A");
    devices_.Publish(EventKind::DeviceDisconnected, first, {});
    bus().Unplug(plugged_);
    ASSERT_TRUE(WaitUntil([&] { return manager_->ConnectedDevicesCount() == 0; }));
    EXPECT_FALSE(devices_.IdOf("SN1"));

    const auto second = PlugAndConnect("SN1");
    ASSERT_TRUE(second);
    ASSERT_NE(second->Id, first->Id);
    devices_.Publish(EventKind::DeviceConnected, second, {});
    devices_.Publish(EventKind::LineReceived, second, "B");
    EXPECT_EQ(devices_.IdOf("SN1"), second->Id);
    EXPECT_EQ(devices_.LevelOf(second->Id), "SN1");

    ASSERT_TRUE(client_.WaitForTaken(8));
    std::vector<std::pair<std::string, std::uint64_t>> events;
    for (const auto& m : client_.Taken()) {
        if (m.topic.ends_with("/state")) {
            EXPECT_EQ(m.topic, "p/SN1/state");
            continue;
        }
        events.emplace_back(m.topic, nlohmann::json::parse(m.payload).at("seq").get<std::uint64_t>());
    }
    const std::vector<std::pair<std::string, std::uint64_t>> expected{
        {"p/SN1/DeviceConnected", 1}, {"p/SN1/LineReceived", 2}, {"p/SN1/DeviceDisconnected", 3},
        {"p/SN1/DeviceConnected", 4}, {"p/SN1/LineReceived", 5}};
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace orvo
