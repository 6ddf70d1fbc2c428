#include "platform/threads.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace Zarel::platform {

void KeepCurrentThreadSleepsShort() {
#if defined(__linux__)
    // 1 ns, the smallest slack; 0 would mean "back to the process default".
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

}  // namespace Zarel::platform
