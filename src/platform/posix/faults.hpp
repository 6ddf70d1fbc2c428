#pragma once

// Test seam of the POSIX stand-in: makes chosen operations fail, so that callers'
// failure paths can be reached. Nothing fails unless a test asks for it.

namespace Zarel::platform::posix {

enum class Fault { CreateEvent, BeginThread, CreateWindow, RegisterDeviceNotification };

// The next `times` calls of the operation fail as the system's would (null handle).
void FailNext(Fault fault, int times = 1);

// Drops every pending failure.
void ClearFaults();

}  // namespace Zarel::platform::posix
