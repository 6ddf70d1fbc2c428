/*
 * Sends each library diagnostic to the registered observers and then to one place: the routed
 * printer, or standard error if there is none. The destinations live in one process-wide Route
 * guarded by its mutex, which the small scope classes fill on construction and clear on
 * destruction. Deliver copies them under the lock and calls them after releasing it.
 */
#include "run/diagnostic_route.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace orvo {

namespace {

// Lives until the process ends: the library's threads may report until then.
struct Route {
    std::mutex mutex;
    std::shared_ptr<EventPrinter> printer;
    std::vector<std::shared_ptr<std::function<void(const Zarel::Diagnostic&)>>> observers;
    bool silenced = false;
};

Route& TheRoute() {
    // Built by hand in static storage, so no destructor is registered to run at exit. The static
    // pointer's initialisation runs once, even if several threads arrive together.
    alignas(Route) static unsigned char storage[sizeof(Route)];
    static Route* const route = std::construct_at(reinterpret_cast<Route*>(storage));
    return *route;
}

void WriteStderrLine(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const auto written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) return;  // nowhere left to say it
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Deliver(const Zarel::Diagnostic& diagnostic) {
    Route& route = TheRoute();
    // The copied shared pointers keep the printer and observers alive during the calls, even if
    // they are unregistered meanwhile. With the lock free, an observer may itself cause a
    // diagnostic without deadlock.
    std::shared_ptr<EventPrinter> printer;
    std::vector<std::shared_ptr<std::function<void(const Zarel::Diagnostic&)>>> observers;
    {
        std::lock_guard lock(route.mutex);
        if (route.silenced) return;
        printer = route.printer;
        observers = route.observers;
    }
    for (const auto& observer : observers) (*observer)(diagnostic);
    EventRecord record = DiagnosticRecord(diagnostic);
    if (printer) {
        printer->PrintUncounted(std::move(record));
        return;
    }
    // A diagnostic of device 3 starts "orvo: #3 "; one without a device goes straight to its kind.
    std::string line = "orvo: ";
    if (record.id) line += "#" + std::to_string(*record.id) + " ";
    line += record.diagnosticKind + ": " + SafeText(record.text);
    if (record.status) line += " (status " + StatusText(*record.status) + ")";
    if (!record.exception.empty()) line += ": " + SafeText(record.exception);
    WriteStderrLine(line + '\n');
}

}  // namespace

void InstallDiagnosticRoute() {
    Zarel::SetDiagnosticHandler([](const Zarel::Diagnostic& diagnostic) { Deliver(diagnostic); });
}

DiagnosticsToPrinter::DiagnosticsToPrinter(std::shared_ptr<EventPrinter> printer) {
    // There is a single slot: a second instance replaces the first, and the end of either empties
    // it, so their lifetimes must not overlap.
    std::lock_guard lock(TheRoute().mutex);
    TheRoute().printer = std::move(printer);
}

DiagnosticsToPrinter::~DiagnosticsToPrinter() {
    std::lock_guard lock(TheRoute().mutex);
    TheRoute().printer.reset();
}

DiagnosticObserver::DiagnosticObserver(std::function<void(const Zarel::Diagnostic&)> observer)
    : observer_(std::make_shared<std::function<void(const Zarel::Diagnostic&)>>(std::move(observer))) {
    std::lock_guard lock(TheRoute().mutex);
    TheRoute().observers.push_back(observer_);
}

DiagnosticObserver::~DiagnosticObserver() {
    std::lock_guard lock(TheRoute().mutex);
    // Shared pointers compare by address, so only this object's own entry goes, even if another
    // wraps an equal function.
    std::erase(TheRoute().observers, observer_);
}

void SilenceDiagnostics() {
    std::lock_guard lock(TheRoute().mutex);
    // Nothing here sets it back. Deliver tests it first, so observers fall silent as well as the
    // printer.
    TheRoute().silenced = true;
}

EventRecord DiagnosticRecord(const Zarel::Diagnostic& diagnostic) {
    EventRecord record;
    record.kind = EventKind::Diagnostic;
    // Id 0 stands for no device, so the record's id stays empty.
    if (diagnostic.DeviceId != 0) record.id = diagnostic.DeviceId;
    record.diagnosticKind = std::string(Zarel::DiagnosticKindName(diagnostic.Kind));
    record.text = std::string(diagnostic.Message);
    record.status = diagnostic.Status;
    record.exception = std::string(diagnostic.Exception);
    return record;
}

}  // namespace orvo
