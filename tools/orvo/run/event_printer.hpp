#pragma once

#include "format/event_format.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Standard output (or another descriptor), written a whole line at a time; remembers
// why a write failed.
class EventOutput {
public:
    EventOutput() = default;
    // `name` says where the lines go in a message ("standard output", a file name).
    EventOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;

    // The line and its newline. False once a write has failed (nothing more is written).
    bool WriteLine(std::string_view line);
    // The errno of the failed write, 0 while all went out.
    int Failure() const;
    const std::string& Name() const { return name_; }

private:
    int fd_ = 1;
    std::string name_ = "standard output";
    mutable std::mutex mutex_;
    int failure_ = 0;
};

// The exit code after a run whose output went to `output`: unchanged while all was
// written; a reader that went away (EPIPE, `orvo monitor | head`) ends the run quietly;
// any other failure (a full disk, an I/O error) is said on standard error and is 1.
int ExitCodeAfterOutput(const EventOutput& output, int exitCode);

// Prints events from any thread, one whole line at a time.
class EventPrinter {
public:
    struct Options {
        bool json = false;
        std::optional<std::int64_t> limit;  // stop after this many events
    };

    // `onFinished` runs once, under the printer's lock, when the limit is reached or
    // the output has gone; it must not call back into the printer.
    EventPrinter(EventOutput& output, Options options, std::function<void()> onFinished);

    // Stamps the record with the current time unless it has one.
    void Print(EventRecord record);
    // The same, not counted against the limit (diagnostics).
    void PrintUncounted(EventRecord record);
    // Nothing is printed afterwards.
    void Close();
    bool Finished() const;

private:
    void Write(EventRecord record, bool counted);

    mutable std::mutex mutex_;
    EventOutput& output_;
    const Options options_;
    std::function<void()> onFinished_;
    std::int64_t printed_ = 0;
    std::map<int, std::uint64_t> seqs_;  // device Id -> its last seq printed
    bool closed_ = false;
    bool finished_ = false;
};

}  // namespace orvo
