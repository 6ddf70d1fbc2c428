/*
 * Hands each report to the host's handler when one is installed; otherwise a failed write prints
 * one console line and other kinds are dropped. The handler sits in a process-wide sink behind a
 * mutex, and a report copies its shared pointer there but calls it with the lock released, so a
 * handler may report again or install another. An atomic flag beside it tells callers without the
 * lock whether building a message is worthwhile.
 */
#include "base/diagnostics.hpp"

#include "base/forced_unwind.hpp"
#include "base/never_destroyed.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace Zarel {
namespace {

// The process's one diagnostic handler. Never destroyed: detached library threads
// may report while the process exits.
class DiagnosticSink {
public:
    static DiagnosticSink& Instance() {
        static NeverDestroyed<DiagnosticSink> sink;
        return sink.get();
    }

    void Set(DiagnosticHandler handler) {
        // An empty handler becomes a null pointer, which brings back the default report.
        auto next = handler ? std::make_shared<const DiagnosticHandler>(std::move(handler)) : nullptr;
        std::lock_guard lock(mutex_);
        handler_ = std::move(next);
        installed_ = handler_ != nullptr;
    }

    // The returned copy keeps the handler alive through a call even if Set replaces it meanwhile,
    // so a replaced handler may still be running after Set has returned.
    std::shared_ptr<const DiagnosticHandler> Current() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }

    // Only a hint, which may lag behind a concurrent Set; ReportDiagnostic itself goes by the
    // pointer.
    bool Installed() const noexcept { return installed_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const DiagnosticHandler> handler_;
    std::atomic<bool> installed_{false};
};

void ReportByDefault(const Diagnostic& diagnostic) {
    if (diagnostic.Kind != DiagnosticKind::WriteFailed) return;
    std::fputs("Writer->WriteSync failed.\n", stdout);
    std::fflush(stdout);
}

}  // namespace

void SetDiagnosticHandler(DiagnosticHandler handler) { DiagnosticSink::Instance().Set(std::move(handler)); }

std::string_view DiagnosticKindName(DiagnosticKind kind) noexcept {
    switch (kind) {
        case DiagnosticKind::WriteFailed: return "WriteFailed";
        case DiagnosticKind::HandlerException: return "HandlerException";
        case DiagnosticKind::ReadFailing: return "ReadFailing";
        case DiagnosticKind::DeviceRefused: return "DeviceRefused";
        case DiagnosticKind::HotPlug: return "HotPlug";
        case DiagnosticKind::DeviceFilter: return "DeviceFilter";
        case DiagnosticKind::ReadOverflow: return "ReadOverflow";
        case DiagnosticKind::EndpointStalled: return "EndpointStalled";
        case DiagnosticKind::ClockStep: return "ClockStep";
    }
    // Reached only by a value that matches no case above.
    return "Unknown";
}

namespace detail {

void ReportDiagnostic(const Diagnostic& diagnostic) {
    try {
        if (auto handler = DiagnosticSink::Instance().Current())
            (*handler)(diagnostic);
        else
            ReportByDefault(diagnostic);
    } catch (...) {
        if (IsForcedUnwind()) throw;
        // A diagnostic handler must not throw; there is nowhere left to report it.
    }
}

void ReportDiagnostic(DiagnosticKind kind, std::string_view message, int deviceId,
                      std::optional<UsbioStatus> status) {
    Diagnostic diagnostic;
    diagnostic.Kind = kind;
    diagnostic.Message = message;
    diagnostic.DeviceId = deviceId;
    diagnostic.Status = status;
    ReportDiagnostic(diagnostic);
}

void ReportDroppedException(std::string_view where, int deviceId) {
    // Nothing is lost by leaving early: the default report ignores HandlerException.
    if (!HasDiagnosticHandler()) return;
    try {
        // Stays empty when the exception does not derive from std::exception.
        std::string what;
        try {
            // Rethrows what the caller's catch block is handling, to reach its text; with no
            // exception in flight this would terminate the process.
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        const std::string message = "A handler threw on " + std::string(where) + "; the exception was dropped.";
        Diagnostic diagnostic;
        diagnostic.Kind = DiagnosticKind::HandlerException;
        diagnostic.Message = message;
        diagnostic.DeviceId = deviceId;
        diagnostic.Exception = what;
        ReportDiagnostic(diagnostic);
    } catch (...) {
        // A failure to build the message is dropped as well, so it cannot escape from the caller's
        // catch block.
        if (IsForcedUnwind()) throw;
    }
}

bool HasDiagnosticHandler() noexcept { return DiagnosticSink::Instance().Installed(); }

}  // namespace detail
}  // namespace Zarel
