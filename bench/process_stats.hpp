#pragma once

// What the process uses, read from /proc and getrusage.

#include <cstdint>
#include <string>

namespace orvo_bench {

int ThreadCount();           // entries of /proc/self/task
std::int64_t ResidentKiB();  // resident set, from /proc/self/statm

struct CpuUsage {
    double userMs = 0, systemMs = 0;
    long voluntarySwitches = 0, involuntarySwitches = 0;
};
CpuUsage ProcessCpu();  // the whole process so far

// Context switches (voluntary and involuntary) so far of the threads whose name
// starts with `prefix`, from /proc/self/task/*/status.
long ThreadSwitches(const std::string& prefix);

}  // namespace orvo_bench
