#pragma once

// A piece of a host's own logic, written against the library's public interface and
// tested without hardware in timing_log_test.cpp: it keeps every line that the timing
// devices send, stamped with the sending device's time of day from its latest
// heartbeat, and it arms all devices with one command.

#include <zarel/orvo_usb.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace examples {

class TimingLog {
public:
    struct Entry {
        int device = 0;    // the OrvoUsbDevice's Id
        std::string time;  // the device's time of day when it sent the line; empty before its first heartbeat
        std::string line;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Subscribes to `manager`, which must outlive this object.
    explicit TimingLog(Zarel::OrvoUsb& manager);
    ~TimingLog();
    TimingLog(const TimingLog&) = delete;
    TimingLog& operator=(const TimingLog&) = delete;

    // Sends the arming command to every connected device.
    void ArmAll();

    std::vector<Entry> Entries() const;
    std::optional<std::string> LastTime(int device) const;
    int ConnectedDevices() const;

    // For callers that wait for the devices: true once there are `count` entries.
    bool WaitForEntries(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForConnectedDevices(int count, std::chrono::milliseconds timeout) const;

    static constexpr const char* ArmCommand = "ARM";

private:
    // What the handlers update. They run on the library's threads and may still be
    // running while this object is destroyed, so they share the state, not `this`.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Entry> entries;
        std::map<int, std::string> lastTime;
        int connectedDevices = 0;
    };

    Zarel::OrvoUsb& manager_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Zarel::EventToken connected_, disconnected_, line_, heartbeat_;
};

}  // namespace examples
