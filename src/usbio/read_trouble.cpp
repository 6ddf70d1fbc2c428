/*
 * Turns stalls and oversized packets on one IN endpoint into diagnostics, thinned out by a tally
 * that lets through only counts 1, 10, 100 and so on. Stalls are tallied per run, which Delivered
 * ends, while overflows add up over the object's life.
 */
#include "usbio/read_trouble.hpp"

#include "base/diagnostics.hpp"

#include <cstdio>

namespace Zarel::usbio {

namespace S = UsbioStatusCode;

bool RepeatTally::Count() {
    ++count_;
    // Equality is enough because the count grows by one per call and the threshold moves only when
    // it is hit.
    if (count_ != nextReport_) return false;
    nextReport_ *= 10;
    return true;
}

std::uint64_t RepeatTally::End() {
    const std::uint64_t count = count_;
    count_ = 0;
    // Makes the first trouble of the next run reported at once again.
    nextReport_ = 1;
    return count;
}

std::string ReadTrouble::Endpoint() const {
    char address[8];
    std::snprintf(address, sizeof address, "0x%02X", endpoint_);
    return std::string("The IN endpoint ") + address + " of device " + path_;
}

void ReadTrouble::Stalled(bool haltCleared) {
    if (!stalls_.Count()) return;
    const std::uint64_t count = stalls_.Total();
    std::string message = Endpoint();
    if (count == 1) {
        message += haltCleared ? " stalled; its halt was cleared." : " stalled; clearing its halt failed.";
    } else {
        message += " stalled " + std::to_string(count) + " times in a row; its halt is cleared each time.";
    }
    detail::ReportDiagnostic(DiagnosticKind::EndpointStalled, message, 0, S::PipeStalled);
}

void ReadTrouble::Delivered() {
    if (stalls_.Total() == 0) return;
    const std::uint64_t count = stalls_.End();
    // For a run of 12 stalls, Stalled reports the 1st and the 10th, and the message below gives
    // the final 12.
    if (count == 1) return;  // the one report said it all
    detail::ReportDiagnostic(DiagnosticKind::EndpointStalled,
                             Endpoint() + " sends again after " + std::to_string(count) + " stalls.", 0,
                             S::Success);
}

void ReadTrouble::Overflowed(std::size_t packetSize) {
    if (!overflows_.Count()) return;
    // Already includes the present packet, since Count ran first.
    const std::uint64_t count = overflows_.Total();
    std::string message = Endpoint() + " sent a packet longer than its " + std::to_string(packetSize) +
                          "-byte packet size; the packet was lost";
    message += count == 1 ? "." : " (" + std::to_string(count) + " such packets so far).";
    detail::ReportDiagnostic(DiagnosticKind::ReadOverflow, message, 0, S::Overflow);
}

}  // namespace Zarel::usbio
