#pragma once

// Thread descriptions, as debuggers and tools show them.

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace Zarel::Testing {

// The thread's description, empty when it has none or it cannot be read.
std::wstring ThreadDescription(DWORD threadId);

// How many threads of this process carry the description `name`.
int ThreadsNamed(const std::wstring& name);

}  // namespace Zarel::Testing
