#include "platform/threads.hpp"

#include <pthread.h>

#include <string>

namespace Zarel::platform {

void SetThreadName(std::string_view name) {
    // Linux keeps at most 15 characters and refuses longer names.
    const std::string shortName(name.substr(0, 15));
#if defined(__APPLE__)
    pthread_setname_np(shortName.c_str());
#else
    pthread_setname_np(pthread_self(), shortName.c_str());
#endif
}

}  // namespace Zarel::platform
