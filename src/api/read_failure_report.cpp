/*
 * Turns a run of failing reads into few diagnostics: Failed reports the first and counts the rest
 * in unreported_, which ReportCount empties into one message, either from a later Failed or from
 * EndRun.
 */
#include "api/read_failure_report.hpp"

#include "base/diagnostics.hpp"

#include <string>
#include <utility>

namespace Zarel::detail {
namespace {
constexpr auto kReportInterval = std::chrono::seconds(1);
}

void ReadFailureReport::Failed(UsbioStatus status) {
    const auto now = std::chrono::steady_clock::now();
    lastStatus_ = status;
    if (!inRun_) {
        inRun_ = true;
        lastReport_ = now;
        ReportDiagnostic(DiagnosticKind::ReadFailing,
                         std::string("Reading from the device failed (") + UsbioStatusText(status) + "); retrying.",
                         deviceId_, status);
        return;
    }
    ++unreported_;
    // The interval is checked only when a read fails. With failures at 0, 0.4 and 1.2 seconds, the
    // first is reported alone and the third reports 2 more times.
    if (now - lastReport_ >= kReportInterval) {
        lastReport_ = now;
        ReportCount("retrying");
    }
}

void ReadFailureReport::EndRun() {
    if (unreported_ > 0) ReportCount("reads work again");
    inRun_ = false;
}

void ReadFailureReport::ReportCount(const char* outcome) {
    const std::uint64_t count = std::exchange(unreported_, 0);
    if (count == 0) return;
    ReportDiagnostic(DiagnosticKind::ReadFailing,
                     "Reading from the device failed " + std::to_string(count) + (count == 1 ? " more time (last: " : " more times (last: ") +
                         UsbioStatusText(lastStatus_) + "); " + outcome + ".",
                     deviceId_, lastStatus_);
}

}  // namespace Zarel::detail
