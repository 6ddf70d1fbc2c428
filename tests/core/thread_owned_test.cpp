// A thread's own object lives until its thread ends and is destroyed with what it holds
// intact: its destructor may release what it holds (a device handle, a message).

#include "base/thread_owned.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Zarel {
namespace {

std::atomic<int> intactAtEnd{0};
std::atomic<int> damagedAtEnd{0};

// Marked by its thread; at its destruction, checks that nothing else has written to it.
struct Probe {
    static constexpr std::uint64_t kMark = 0x5A5A1234A5A54321;
    std::array<std::uint64_t, 8> marks{};
    std::string text = std::string(100, 'x');
    ~Probe() {
        bool intact = text == std::string(100, 'x');
        for (const auto mark : marks) intact = intact && mark == kMark;
        ++(intact ? intactAtEnd : damagedAtEnd);
    }
};

TEST(ThreadOwned, EachThreadHasItsOwnObjectDestroyedIntactWhenTheThreadEnds) {
    intactAtEnd = 0;
    damagedAtEnd = 0;
    Probe* const mine = &ThreadOwned<Probe>();
    mine->marks.fill(Probe::kMark);
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    std::atomic<int> shared{0};  // threads that got this thread's object, or a second one
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                Probe& own = ThreadOwned<Probe>();
                if (&own == mine || &own != &ThreadOwned<Probe>()) ++shared;
                own.marks.fill(Probe::kMark);
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(shared, 0);
    EXPECT_EQ(damagedAtEnd, 0);
    EXPECT_EQ(intactAtEnd, kRounds * kThreads);
}

}  // namespace
}  // namespace Zarel
