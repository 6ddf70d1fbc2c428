/*
 * Takes snapshots of the process's own resource use on Linux: threads, resident memory and context
 * switches from /proc, CPU time from getrusage. The calls share no state and read afresh, so the
 * cost of an interval is the difference between two snapshots.
 */
#include "process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvo_bench {

int ThreadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::int64_t ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages: with 4096-byte pages, 2500 of them give 10000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

CpuUsage ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return {ms(usage.ru_utime), ms(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

long ThreadSwitches(const std::string& prefix) {
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm");
        std::string comm;
        std::getline(commFile, comm);
        // Searching from position 0 only makes this a prefix test; an empty prefix matches every
        // thread.
        if (comm.rfind(prefix, 0) != 0) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

}  // namespace orvo_bench
