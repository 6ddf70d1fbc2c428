/* Windows: poll() comes from the tool's POSIX layer. */
#include "../posix_compat.h"
