#pragma once

// Where the library's diagnostics go in this process. The tool always takes them, so
// the library never writes to standard output itself: in JSON mode they become
// "Diagnostic" events among the others, otherwise lines on standard error.

#include "run/event_printer.hpp"

#include <zarel/diagnostics.hpp>

#include <functional>
#include <memory>

namespace orvo {

// Installs the process's handler (once, from main). Until a printer is routed, every
// diagnostic is one line on standard error.
void InstallDiagnosticRoute();

// While it lives, diagnostics are printed as events by `printer`.
class DiagnosticsToPrinter {
public:
    explicit DiagnosticsToPrinter(std::shared_ptr<EventPrinter> printer);
    ~DiagnosticsToPrinter();
    DiagnosticsToPrinter(const DiagnosticsToPrinter&) = delete;
    DiagnosticsToPrinter& operator=(const DiagnosticsToPrinter&) = delete;
};

// While it lives, `observer` sees every diagnostic too (on the reporting thread).
class DiagnosticObserver {
public:
    explicit DiagnosticObserver(std::function<void(const Zarel::Diagnostic&)> observer);
    ~DiagnosticObserver();
    DiagnosticObserver(const DiagnosticObserver&) = delete;
    DiagnosticObserver& operator=(const DiagnosticObserver&) = delete;

private:
    std::shared_ptr<std::function<void(const Zarel::Diagnostic&)>> observer_;
};

// From now on diagnostics are dropped: the run is ending, and closing the devices
// may make writes under way fail.
void SilenceDiagnostics();

// The diagnostic as a printable event.
EventRecord DiagnosticRecord(const Zarel::Diagnostic& diagnostic);

}  // namespace orvo
