#pragma once

#include "event_format.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace orvo {

// Where event lines go: standard output. For JSON Lines the lines go to a private
// copy of it and descriptor 1 is pointed at standard error while this object lives,
// so that diagnostics the library prints on standard output (a failed write) land
// on standard error instead of inside the JSON.
class EventOutput {
public:
    explicit EventOutput(bool privateStdout);
    ~EventOutput();
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;

    // The whole line and its newline in one write. False once the reader has gone.
    bool WriteLine(std::string_view line);

private:
    int fd_;
    int savedStdout_ = -1;
};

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
    // Nothing is printed afterwards.
    void Close();
    bool Finished() const;

private:
    mutable std::mutex mutex_;
    EventOutput& output_;
    const Options options_;
    std::function<void()> onFinished_;
    std::int64_t printed_ = 0;
    bool closed_ = false;
    bool finished_ = false;
};

// Closes the printer when it leaves scope: declared after the session, it silences
// the events of the session's own shutdown.
class PrinterCloser {
public:
    explicit PrinterCloser(std::shared_ptr<EventPrinter> printer) : printer_(std::move(printer)) {}
    ~PrinterCloser() { printer_->Close(); }
    PrinterCloser(const PrinterCloser&) = delete;
    PrinterCloser& operator=(const PrinterCloser&) = delete;

private:
    std::shared_ptr<EventPrinter> printer_;
};

}  // namespace orvo
