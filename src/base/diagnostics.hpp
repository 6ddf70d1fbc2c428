#pragma once

// Reporting a diagnostic from anywhere in the library, to the host's handler or to
// the default (the one console line for a failed write).

#include <zarel/diagnostics.hpp>

#include <exception>
#include <string_view>

namespace Zarel::detail {

// Never throws; a throwing handler's exception is dropped.
void ReportDiagnostic(const Diagnostic& diagnostic) noexcept;

void ReportDiagnostic(DiagnosticKind kind, std::string_view message, int deviceId = 0,
                      std::optional<UsbioStatus> status = std::nullopt) noexcept;

// A handler's exception dropped on a library thread: call from inside a catch block.
void ReportDroppedException(std::string_view where, int deviceId = 0) noexcept;

// True when a host handler is installed (lets hot paths skip building messages).
bool HasDiagnosticHandler() noexcept;

}  // namespace Zarel::detail
