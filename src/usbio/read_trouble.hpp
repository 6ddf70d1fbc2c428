#pragma once

// What a backend reports about one IN endpoint's reads: stalls (cleared before the next
// read) and packets too long for the read. The reading loop retries every millisecond,
// so a trouble that lasts is reported at its first occurrence and then as a count at
// 10, 100, 1000, ... occurrences, not a thousand times a second.

#include <zarel/usbio_status.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zarel::usbio {

// Which occurrences of a repeated trouble are reported: the 1st, 10th, 100th, ...
// Not the once-a-second throttle of detail::ReadFailureReport (api/), on purpose: a
// stall or a lost packet is a quirk of the transport that the next read gets past, so
// what matters is how often it happened (the decades say it in a line per order of
// magnitude, with no clock in the backend); a failing read is the connection's state,
// which that report keeps current while it lasts and ends with its count.
class RepeatTally {
public:
    // Counts one more; true when this one is to be reported.
    bool Count();
    std::uint64_t Total() const { return count_; }
    // Ends a run; returns how long it was.
    std::uint64_t End();

private:
    std::uint64_t count_ = 0;
    std::uint64_t nextReport_ = 1;
};

class ReadTrouble {
public:
    ReadTrouble(std::string devicePath, std::uint8_t endpoint) : path_(std::move(devicePath)), endpoint_(endpoint) {}

    // A read ended in a stall; `haltCleared` tells whether clearing it worked.
    void Stalled(bool haltCleared);
    // A packet longer than `packetSize` arrived and was lost.
    void Overflowed(std::size_t packetSize);
    // A read delivered data: a run of stalls, if any, has ended.
    void Delivered();

private:
    std::string Endpoint() const;

    const std::string path_;
    const std::uint8_t endpoint_;
    RepeatTally stalls_;     // in a row
    RepeatTally overflows_;  // in all
};

}  // namespace Zarel::usbio
