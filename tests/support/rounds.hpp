#pragma once

// How many rounds a long test runs: the environment variable `name` when it holds a
// positive number (run it long under the sanitizers), else `fallback`.

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace Zarel::Testing {

inline int RoundsFromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    int value = 0;
    if (!text || std::from_chars(text, text + std::strlen(text), value).ec != std::errc() || value <= 0)
        return fallback;
    return value;
}

}  // namespace Zarel::Testing
