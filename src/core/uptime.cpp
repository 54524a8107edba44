#include <sys/sysinfo.h>

#include "core/internal.h"

namespace http_auth {

long uptime_seconds() noexcept {
  // Uptime, not the wall clock: nonce ages must not jump when the clock is set.
  struct sysinfo info {};
  sysinfo(&info);
  return info.uptime;
}

}  // namespace http_auth
