#pragma once

// Commands written to the devices on a thread of their own: a device that takes no
// writes (each write may wait 500 ms) holds up only this thread, never the main loop
// that watches for Ctrl-C.

#include <zarel/orvo_usb.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvo {

class CommandSender {
public:
    // `onIdle` runs on the sending thread each time the queue has been worked off.
    CommandSender(Zarel::OrvoUsb& manager, std::function<void()> onIdle);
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
    // Drops what is queued and ends the write under way by closing its device (the
    // run is ending anyway); returns once the thread has ended.
    void Stop();

private:
    struct Job {
        std::string line;
        std::optional<int> device;
    };
    void Run(const std::stop_token& stop);
    void Deliver(const Job& job);

    Zarel::OrvoUsb& manager_;
    std::function<void()> onIdle_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    int attempts_ = 0;
    std::shared_ptr<Zarel::OrvoUsbDevice> writing_;  // the device whose write is under way
    std::jthread thread_;                            // last: ends before the rest goes
};

}  // namespace orvo
