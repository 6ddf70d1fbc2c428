/*
 * Formats event records and writes them as whole lines. EventPrinter numbers, formats and counts
 * each record under its own lock, then passes the line to EventOutput, which has a second lock and
 * remembers its first failure. That failure ends the printer and later decides the exit code.
 */
#include "run/event_printer.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace orvo {

bool EventOutput::WriteLine(std::string_view line) {
    // Joined first, so that line and newline normally leave in one write.
    std::string buffer(line);
    buffer += '\n';
    std::lock_guard lock(mutex_);
    if (failure_ != 0) return false;
    std::string_view rest = buffer;
    // A write may take only part: 60 of 100 bytes leaves 40 for the next round.
    while (!rest.empty()) {
        const auto written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A result of 0 sets no errno, so EIO stands in; failure_ must be nonzero to count as
            // failed.
            failure_ = written < 0 ? errno : EIO;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int EventOutput::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

int ExitCodeAfterOutput(const EventOutput& output, int exitCode) {
    const int failure = output.Failure();
    if (failure == 0 || failure == EPIPE) return exitCode;
    const std::string message = "orvo: cannot write to " + output.Name() + ": " + std::strerror(failure) + '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message.data(), message.size());
    return 1;
}

EventPrinter::EventPrinter(EventOutput& output, Options options, std::function<void()> onFinished)
    : output_(output), options_(options), onFinished_(std::move(onFinished)) {}

void EventPrinter::Print(EventRecord record) { Write(std::move(record), true); }

void EventPrinter::PrintUncounted(EventRecord record) { Write(std::move(record), false); }

void EventPrinter::Write(EventRecord record, bool counted) {
    if (record.when == std::chrono::system_clock::time_point{}) record.when = std::chrono::system_clock::now();

    // Numbered under the lock that orders the lines, so the seqs are in print order.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Numbers run per device, starting at 1.
    if (record.id && IsDeviceEvent(record.kind)) record.seq = ++seqs_[*record.id];
    const std::string line = options_.json ? FormatJsonLine(record) : FormatTextLine(record);
    const bool written = output_.WriteLine(line);
    if (written && counted) ++printed_;
    // With a limit of 2, the second counted line ends the printing. Setting closed_ makes later
    // calls return early, so onFinished_ cannot run twice.
    if (!written || (options_.limit && printed_ >= *options_.limit)) {
        closed_ = true;
        finished_ = true;
        if (onFinished_) onFinished_();
    }
}

void EventPrinter::Close() {
    std::lock_guard lock(mutex_);
    // finished_ stays as it is, so Finished() still tells a reached limit or lost output from a
    // plain Close.
    closed_ = true;
}

bool EventPrinter::Finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

}  // namespace orvo
