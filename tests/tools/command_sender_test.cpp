// The command sender's limits, on the simulated bus: what waits, how long, how fast.

#include "run/command_sender.hpp"

#include "support/sim_fixture.hpp"

#include <zarel/orvo_usb.hpp>
#include <zarel/simulated_bus.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Zarel::Testing::kDeadline;
using Zarel::Testing::WaitUntil;
using Clock = std::chrono::steady_clock;

TEST(RateLimit, GivesThatManyAtOnceThenOneAtItsTime) {
    const auto t0 = Clock::now();
    RateLimit rate(10, t0);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rate.TryTake(t0)) << i;
    EXPECT_FALSE(rate.TryTake(t0));
    EXPECT_EQ(rate.NextTurn(t0), t0 + 100ms);
    EXPECT_FALSE(rate.TryTake(t0 + 99ms));
    EXPECT_TRUE(rate.TryTake(t0 + 101ms));
    EXPECT_FALSE(rate.TryTake(t0 + 101ms));
    // A long pause gives back no more than the burst.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(rate.TryTake(t0 + 1h)) << i;
    EXPECT_FALSE(rate.TryTake(t0 + 1h));

    RateLimit slow(0.5, t0);  // one every two seconds, one at a time
    EXPECT_TRUE(slow.TryTake(t0));
    EXPECT_FALSE(slow.TryTake(t0 + 1s));
    EXPECT_TRUE(slow.TryTake(t0 + 2s));
}

// A device whose writes can be held: the sending thread waits inside the write until
// the test lets it go.
class HeldDevice {
public:
    explicit HeldDevice(Zarel::Sim::SimulatedBus& bus) : device_(bus.Plug({})) {
        device_->SetWriteListener([this](const std::string&) {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            if (onWrite_) onWrite_();
        });
    }
    ~HeldDevice() { device_->SetWriteListener({}); }

    void Hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    bool WaitForWriteEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return entered_ >= count; });
    }
    // Runs inside each write, after it has been let go.
    void OnWrite(std::function<void()> action) {
        const std::lock_guard lock(mutex_);
        onWrite_ = std::move(action);
    }
    std::vector<std::string> Writes() const { return device_->Writes(); }
    bool WaitForWrites(std::size_t count) const { return device_->WaitForWrites(count, kDeadline); }

private:
    std::shared_ptr<Zarel::Sim::VirtualDevice> device_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int entered_ = 0;
    std::function<void()> onWrite_;
};

class CommandSenderTest : public Zarel::Testing::SimBusTest {
protected:
    void SetUp() override {
        SimBusTest::SetUp();
        device_.emplace(bus());
        manager_.emplace();
        manager_->Start();
        ASSERT_TRUE(WaitUntil([&] { return manager_->ConnectedDevicesCount() == 1; }));
    }
    void TearDown() override {
        if (device_) device_->Release();
        manager_.reset();
        device_.reset();
        SimBusTest::TearDown();
    }

    // Every drop report's count, added up.
    CommandSender::DropReport Reports() {
        return [this](std::uint64_t dropped) { reported_ += dropped; };
    }

    std::optional<HeldDevice> device_;
    std::optional<Zarel::OrvoUsb> manager_;
    std::atomic<std::uint64_t> reported_{0};
};

TEST_F(CommandSenderTest, WithoutLimitsEveryCommandIsWrittenInOrder) {
    CommandSender sender(*manager_, {});
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back("C" + std::to_string(i) + "\r");
        sender.Submit("C" + std::to_string(i), std::nullopt);
    }
    ASSERT_TRUE(device_->WaitForWrites(sent.size()));
    EXPECT_EQ(device_->Writes(), sent);
    EXPECT_EQ(sender.Dropped(), 0u);
}

// While a write is held, more commands come than may wait: the oldest go, and the
// report counts them.
TEST_F(CommandSenderTest, AFullQueueDropsTheOldest) {
    CommandSender sender(*manager_, {}, CommandLimits{3, {}, 0}, Reports());
    device_->Hold();
    sender.Submit("FIRST", std::nullopt);
    ASSERT_TRUE(device_->WaitForWriteEntered(1));
    for (int i = 1; i <= 10; ++i) sender.Submit("C" + std::to_string(i), std::nullopt);
    EXPECT_EQ(sender.Dropped(), 7u);
    device_->Release();
    ASSERT_TRUE(WaitUntil([&] { return sender.Idle() && reported_ == 7; })) << reported_;
    EXPECT_EQ(device_->Writes(), (std::vector<std::string>{"FIRST\r", "C8\r", "C9\r", "C10\r"}));
}

// Commands that waited longer than the age bound behind a slow write are not written,
// nor is the rest of a command for every device once it is too old.
TEST_F(CommandSenderTest, ACommandOlderThanTheBoundIsNotWritten) {
    const auto maxAge = 1s;  // a fresh command is written well within it, even on a loaded machine
    CommandSender sender(*manager_, {}, CommandLimits{0, maxAge, 0}, Reports());
    const auto submitted = Clock::now();
    // The first write takes longer than the bound: what waits behind it ages past it.
    device_->OnWrite([&] { std::this_thread::sleep_until(submitted + 2 * maxAge); });
    sender.Submit("SLOW", std::nullopt);
    sender.Submit("STALE1", std::nullopt);
    sender.Submit("STALE2", 1);
    ASSERT_TRUE(WaitUntil([&] { return sender.Idle(); }));
    EXPECT_EQ(device_->Writes(), (std::vector<std::string>{"SLOW\r"}));
    EXPECT_EQ(sender.Dropped(), 2u);
    EXPECT_TRUE(WaitUntil([&] { return reported_ == 2; })) << reported_;

    device_->OnWrite({});
    sender.Submit("FRESH", std::nullopt);
    ASSERT_TRUE(device_->WaitForWrites(2));
    EXPECT_EQ(device_->Writes().back(), "FRESH\r");
}

// A command for every device behind a slow one: the devices whose turn comes after the
// age bound are not written to, and the command counts as dropped.
TEST_F(CommandSenderTest, TheRestOfACommandForAllIsNotWrittenOnceTooOld) {
    HeldDevice second(bus());
    ASSERT_TRUE(WaitUntil([&] { return manager_->ConnectedDevicesCount() == 2; }));
    const auto maxAge = 1s;  // a fresh command is written well within it, even on a loaded machine
    CommandSender sender(*manager_, {}, CommandLimits{0, maxAge, 0}, Reports());
    const auto submitted = Clock::now();
    device_->OnWrite([&] { std::this_thread::sleep_until(submitted + 2 * maxAge); });  // the first in order
    sender.Submit("ALL", std::nullopt);
    ASSERT_TRUE(WaitUntil([&] { return sender.Idle(); }));
    EXPECT_EQ(device_->Writes(), (std::vector<std::string>{"ALL\r"}));
    EXPECT_EQ(second.Writes(), std::vector<std::string>{});
    EXPECT_EQ(sender.Dropped(), 1u);
    EXPECT_EQ(sender.Attempts(), 1);
}

// The rate holds the commands back rather than dropping them; only the queue's bound
// and the age drop.
TEST_F(CommandSenderTest, TheRateSpacesTheWrites) {
    CommandSender sender(*manager_, {}, CommandLimits{0, {}, 20}, Reports());
    const auto start = Clock::now();
    for (int i = 0; i < 30; ++i) sender.Submit("C" + std::to_string(i), std::nullopt);
    ASSERT_TRUE(device_->WaitForWrites(30));
    // 20 at once, then one every 50 ms: the last ten take at least half a second.
    EXPECT_GE(Clock::now() - start, 450ms);
    EXPECT_EQ(sender.Dropped(), 0u);
}

// A drop the caller counted is reported even when no command follows it.
TEST_F(CommandSenderTest, DropsCountedByTheCallerAreReported) {
    CommandSender sender(*manager_, {}, CommandLimits{10, 5s, 50}, Reports());
    sender.CountDropped();
    sender.CountDropped();
    EXPECT_TRUE(WaitUntil([&] { return reported_ == 2; })) << reported_;
    EXPECT_EQ(sender.Dropped(), 2u);
}

}  // namespace
}  // namespace orvo
