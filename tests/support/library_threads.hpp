#pragma once

// Counting the library's threads by name, as the operating system keeps them.

#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include "windows/thread_names.hpp"
#endif

namespace Zarel::Testing {

// Threads of this process with the given name (Linux keeps the first 15 characters).
inline int ThreadsNamed(const std::string& name) {
#ifdef __linux__
    const std::string kept = name.substr(0, 15);
    int count = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == kept) ++count;
    }
    return count;
#elif defined(_WIN32)
    return ThreadsNamed(std::wstring(name.begin(), name.end()));
#else
    (void)name;
    return 0;
#endif
}

inline const std::string kHotPlugThread = "PnP Notifications";

}  // namespace Zarel::Testing
