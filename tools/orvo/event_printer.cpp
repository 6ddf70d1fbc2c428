/*
 * Writes event records as whole lines to standard output, or to a private copy of it. EventPrinter
 * formats a record, then takes its lock to write and count it; the limit or a failed write closes
 * it for good and calls onFinished.
 */
#include "event_printer.hpp"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace orvo {

EventOutput::EventOutput(bool privateStdout) : fd_(STDOUT_FILENO) {
    if (!privateStdout) return;
    // Text still buffered would otherwise come out on standard error once descriptor 1 is
    // redirected.
    std::cout.flush();
    std::fflush(stdout);
    // The minimum of 3 keeps the copy off the standard descriptors, even if one of them is closed.
    savedStdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedStdout_ < 0) return;  // stay on plain standard output
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(savedStdout_);
        savedStdout_ = -1;
        return;
    }
    fd_ = savedStdout_;
}

EventOutput::~EventOutput() {
    if (savedStdout_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(savedStdout_, STDOUT_FILENO);
    ::close(savedStdout_);
}

bool EventOutput::WriteLine(std::string_view line) {
    std::string buffer(line);
    buffer += '\n';
    std::string_view rest = buffer;
    while (!rest.empty()) {
        const auto written = ::write(fd_, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A pipe may take only part of a line; the loop sends the remainder.
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

EventPrinter::EventPrinter(EventOutput& output, Options options, std::function<void()> onFinished)
    : output_(output), options_(options), onFinished_(std::move(onFinished)) {}

void EventPrinter::Print(EventRecord record) {
    if (record.when == std::chrono::system_clock::time_point{}) record.when = std::chrono::system_clock::now();
    const std::string line = options_.json ? FormatJsonLine(record) : FormatTextLine(record);

    std::lock_guard lock(mutex_);
    if (closed_) return;
    const bool written = output_.WriteLine(line);
    if (written) ++printed_;
    if (!written || (options_.limit && printed_ >= *options_.limit)) {
        closed_ = true;
        finished_ = true;
        if (onFinished_) onFinished_();
    }
}

void EventPrinter::Close() {
    std::lock_guard lock(mutex_);
    // Leaves finished_ alone, so Finished() still means limit or lost output.
    closed_ = true;
}

bool EventPrinter::Finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

}  // namespace orvo
