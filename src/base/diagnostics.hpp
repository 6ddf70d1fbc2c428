#pragma once

// Reporting a diagnostic from anywhere in the library, to the host's handler or to
// the default (the one console line for a failed write).

#include <zarel/diagnostics.hpp>

#include <exception>
#include <string_view>

namespace Zarel::detail {

// Throws nothing of its own; a throwing handler's exception is dropped. Not noexcept: a
// handler that ends its thread (pthread_exit, cancellation) unwinds through it.
void ReportDiagnostic(const Diagnostic& diagnostic);

void ReportDiagnostic(DiagnosticKind kind, std::string_view message, int deviceId = 0,
                      std::optional<UsbioStatus> status = std::nullopt);

// A handler's exception dropped on a library thread: call from inside a catch block.
void ReportDroppedException(std::string_view where, int deviceId = 0);

// True when a host handler is installed (lets hot paths skip building messages).
bool HasDiagnosticHandler() noexcept;

}  // namespace Zarel::detail
