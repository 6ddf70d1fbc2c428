#pragma once

#include <zarel/usbio_status.hpp>

#include <chrono>
#include <cstdint>

namespace Zarel::detail {

// Reports a run of failing reads of one device without flooding the host: the first
// failure at once, then the number of failures since the last report, at most once a
// second while the run lasts and once more when reads work again. Used by the reading
// thread only. Not the decade tally of usbio::RepeatTally, on purpose: a run of failing
// reads is the connection's state right now, so its report stays current (a line a
// second) and says when it ended; the backend's stalls and lost packets are passing
// quirks whose number is what matters.
class ReadFailureReport {
public:
    explicit ReadFailureReport(int deviceId) : deviceId_(deviceId) {}

    void Failed(UsbioStatus status);
    // A read that worked; cheap when no run is going on.
    void Succeeded() {
        if (inRun_) EndRun();
    }

private:
    void EndRun();
    void ReportCount(const char* outcome);

    const int deviceId_;
    bool inRun_ = false;
    std::uint64_t unreported_ = 0;
    UsbioStatus lastStatus_ = 0;
    std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace Zarel::detail
