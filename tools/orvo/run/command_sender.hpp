#pragma once

// Commands written to the devices on a thread of their own: a device that takes no
// writes (each write may wait 500 ms) holds up only this thread, never the main loop
// that watches for Ctrl-C.
//
// Where the commands come from others (the bridge's broker), the sender can be bounded:
// by how many wait, by how long one may wait, and by how many start a second, so that
// a flood of commands costs bounded memory, a command is never carried out long after
// it came, and the devices' replies never pile up ahead of their heartbeats.

#include <zarel/orvo_usb.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvo {

struct CommandLimits {
    // Commands waiting at most; when one more comes the oldest goes. 0: no bound.
    std::size_t capacity = 0;
    // A write that would start later than this after its command came is not made. 0: no bound.
    std::chrono::milliseconds maxAge{0};
    // Commands started per second at most (after a pause, that many at once). 0: no bound.
    double perSecond = 0;
};

// At most `perSecond` a second, and after a pause that many at once (a token bucket).
// Not locked: one thread, or the caller's lock.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimit(double perSecond, Clock::time_point start = Clock::now());
    // Takes one turn if there is one now.
    bool TryTake(Clock::time_point now);
    // When the next turn comes (now if there is one).
    Clock::time_point NextTurn(Clock::time_point now);

private:
    void Refill(Clock::time_point now);
    double perSecond_;
    double tokens_;
    Clock::time_point refilled_;
};

class CommandSender {
public:
    using Clock = std::chrono::steady_clock;
    // Commands dropped by the limits since the last report; on the sending thread, at
    // most once a second while drops go on, and soon after the last one.
    using DropReport = std::function<void(std::uint64_t dropped)>;

    // `onIdle` runs on the sending thread each time the queue has been worked off.
    CommandSender(Zarel::OrvoUsb& manager, std::function<void()> onIdle, CommandLimits limits = {},
                  DropReport onDropped = {});
    // Stop().
    ~CommandSender();
    CommandSender(const CommandSender&) = delete;
    CommandSender& operator=(const CommandSender&) = delete;

    // Queues `text` (a carriage return is added) for device #`device`, or for every
    // connected device in the manager's order.
    void Submit(std::string text, std::optional<int> device);
    // True when nothing is queued or being written.
    bool Idle() const;
    // How many devices were written to (successfully or not) so far.
    int Attempts() const;
    // How many commands the limits dropped so far.
    std::uint64_t Dropped() const;
    // Counts a command the caller dropped itself, for the same reports.
    void CountDropped();
    // Drops what is queued and ends the write under way by closing its device (the
    // run is ending anyway); returns once the thread has ended.
    void Stop();

private:
    struct Job {
        std::string line;
        std::optional<int> device;
        Clock::time_point came;
    };
    void Run(const std::stop_token& stop);
    void Deliver(const Job& job);
    bool TooOld(const Job& job, Clock::time_point now) const;
    // Under the lock: waits for the rate's next start; false when stopped.
    bool WaitForTurn(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    void CountDrop();  // under the lock
    // Under the lock, which it releases around the call.
    void ReportDrops(std::unique_lock<std::mutex>& lock, bool soon);

    Zarel::OrvoUsb& manager_;
    std::function<void()> onIdle_;
    const CommandLimits limits_;
    DropReport onDropped_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    int attempts_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t unreported_ = 0;
    Clock::time_point lastReport_{};
    std::optional<RateLimit> rate_;
    std::shared_ptr<Zarel::OrvoUsbDevice> writing_;  // the device whose write is under way
    std::jthread thread_;                            // last: ends before the rest goes
};

}  // namespace orvo
