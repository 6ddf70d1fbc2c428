#pragma once

#include <functional>

namespace Zarel::detail {

// Starts a detached thread that never keeps the process alive, named `name` where
// the operating system allows it (Linux keeps the first 15 characters).
// Throws OrvoUsbException when no thread can be started.
void StartBackgroundThread(const char* name, std::function<void()> body);

// Names the calling thread.
void SetCurrentThreadName(const char* name);

}  // namespace Zarel::detail
