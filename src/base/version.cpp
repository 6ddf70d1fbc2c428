/*
 * Returns the version macros' values, fixed at compile time, as one object.
 */
#include <zarel/version.hpp>

namespace Zarel {

Version GetVersion() noexcept {
    return {ORVOUSB_VERSION_MAJOR, ORVOUSB_VERSION_MINOR, ORVOUSB_VERSION_PATCH, ORVOUSB_VERSION_STRING};
}

}  // namespace Zarel
