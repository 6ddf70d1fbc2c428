#include "platform/threads.hpp"

namespace Zarel::platform {

// Windows has no per-thread slack; its timer resolution is process-wide and stays the
// host's choice.
void KeepCurrentThreadSleepsShort() {}

}  // namespace Zarel::platform
