/*
 * Passes the library's diagnostics to the one C callback a host has installed. Installing wraps
 * function and user data in a shared target, which both the C++ handler and the singleton hold, so
 * a delivery under way keeps its target alive after a replacement. Failures reported through the C
 * interface skip the C++ handler and fetch the current target directly, but both routes end in the
 * same gated conversion to the C struct.
 */
#include "base/call_gate.hpp"
#include "capi/errors.hpp"
#include "base/never_destroyed.hpp"

#include <zarel/diagnostics.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace Zarel::capi {
namespace {

constexpr std::string_view CallbackFailedMessage = "A callback failed; the failure was dropped.";

// One installed C handler; replacing it closes its gate.
struct Target {
    orvo_diagnostic_fn function;
    void* userData;
    CallGate gate;
};

void Deliver(Target& target, const Diagnostic& d) {
    // Held until the host's function returns, so that closing the gate in Set waits for a delivery
    // running on another thread.
    CallPass pass(target.gate);
    if (!pass) return;
    // Zero-terminated copies: the views of a Diagnostic need not be.
    const std::string message(d.Message);
    const std::string exception(d.Exception);
    orvo_diagnostic out{};
    out.kind = static_cast<int>(d.Kind);
    // Points into the local copy, so the text is valid only until the callback returns.
    out.message = message.c_str();
    out.message_length = message.size();
    out.device_id = d.DeviceId;
    // Tells a reported status of 0 from none at all, as both leave 0 in the next field.
    out.has_status = d.Status ? 1 : 0;
    out.status = d.Status.value_or(0);
    out.exception = exception.c_str();
    out.exception_length = exception.size();
    target.function(target.userData, &out);
}

class Handlers {
public:
    static Handlers& Instance() {
        static NeverDestroyed<Handlers> handlers;
        return handlers.get();
    }

    void Set(orvo_diagnostic_fn function, void* userData) {
        std::shared_ptr<Target> previous;
        {
            std::shared_ptr<Target> next;
            if (function) {
                next = std::make_shared<Target>();
                next->function = function;
                next->userData = userData;
            }
            // Covers both steps, so two concurrent calls cannot leave the library with one target
            // and current_ with another.
            std::lock_guard lock(mutex_);
            if (next)
                SetDiagnosticHandler([next](const Diagnostic& d) { Deliver(*next, d); });
            else
                SetDiagnosticHandler({});
            previous = std::exchange(current_, std::move(next));
        }
        // Outside the lock: the delivery waited for may itself report a failure, which needs
        // mutex_ in Current.
        if (previous) previous->gate.Close();
    }

    std::shared_ptr<Target> Current() {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Target> current_;
};

}  // namespace
}  // namespace Zarel::capi

using namespace Zarel;
using namespace Zarel::capi;

extern "C" {

orvo_error orvo_set_diagnostic_handler(orvo_diagnostic_fn handler, void* user_data) {
    return Guard([&] { Handlers::Instance().Set(handler, user_data); });
}

const char* orvo_diagnostic_kind_name(int kind) {
    // The C++ names are literals, so their data is zero-terminated and lives forever.
    return DiagnosticKindName(static_cast<DiagnosticKind>(kind)).data();
}

void orvo_report_callback_failure(int device_id, const char* exception, size_t length) {
    try {
        auto target = Handlers::Instance().Current();
        if (!target) return;  // by default only failed writes are reported
        Diagnostic d;
        d.Kind = DiagnosticKind::HandlerException;
        d.Message = CallbackFailedMessage;
        d.DeviceId = device_id;
        d.Exception = std::string_view(exception ? exception : "", exception ? length : 0);
        Deliver(*target, d);
    } catch (...) {
        if (IsForcedUnwind()) throw;
        // Nowhere left to report a failure to report.
    }
}

}  // extern "C"
