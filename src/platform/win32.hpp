#pragma once

// The Win32 window, message, synchronisation and device-notification names that the
// hot-plug code uses, in namespace Zarel::platform. On Windows they are the system's
// own; elsewhere they are a small in-process stand-in (src/platform/posix) with the
// same operations and the rules the hot-plug code relies on.
//
// Constants are macros on Windows, so code uses them unqualified, after
// `using namespace Zarel::platform;` in a source file.

#if defined(_WIN32)
#include "platform/windows/win32.hpp"
#else
#include "platform/posix/win32.hpp"
#endif
