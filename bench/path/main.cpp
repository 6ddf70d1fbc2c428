// The path benchmarks: whole roads through the library on the simulated bus, each
// beside a baseline measured in the same run. Prints one Markdown table per figure.
//
//   orvo_path_bench [--quick] [figure...]    figures: latency scale hotplug enumeration cost send queue

#include "common.hpp"

#include <zarel/usb_backend.hpp>

#include <cstring>
#include <iostream>
#include <set>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "cost") == 0) {
        Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
        return orvo_bench::RunConnectionCostChild(argc - 3, argv + 3);
    }
    orvo_bench::Options options;
    options.self = "/proc/self/exe";
    char path[4096] = {};
    if (auto n = readlink("/proc/self/exe", path, sizeof path - 1); n > 0) options.self = std::string(path, static_cast<std::size_t>(n));
    std::set<std::string> figures;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            options.quick = true;
        else
            figures.insert(argv[i]);
    }
    auto wanted = [&](const char* name) { return figures.empty() || figures.count(name) > 0; };
    if (figures.count("enumeration-instructions")) {  // never one of all: it is for callgrind
        Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
        orvo_bench::RunEnumerationInstructions(options);
        return 0;
    }
    Zarel::SelectUsbBackend(Zarel::UsbBackendKind::Simulated);
    if (wanted("latency")) orvo_bench::RunLatency(options);
    if (wanted("scale")) orvo_bench::RunScale(options);
    if (wanted("hotplug")) orvo_bench::RunHotPlug(options);
    if (wanted("enumeration")) orvo_bench::RunEnumeration(options);
    if (wanted("cost")) orvo_bench::RunConnectionCost(options);
    if (wanted("send")) orvo_bench::RunSend(options);
    if (wanted("queue")) orvo_bench::RunQueue(options);
    orvo_bench::Bus().Reset();
    return 0;
}
