#include "core/internal.h"

namespace http_auth {

long uptime_seconds() noexcept {
  // Uptime, not the wall clock: nonce ages must not jump when the clock is set.
  return boot_clock_seconds();
}

}  // namespace http_auth
