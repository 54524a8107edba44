/*
 * Draws numbers from the C library's process-wide random() sequence.
 */
#include <cstdlib>

#include "client/internal.h"

namespace http_auth {

// Never negative: 0 to 2147483647.
long next_random() noexcept { return random(); }

}  // namespace http_auth
