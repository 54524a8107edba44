#include <sys/sysinfo.h>
#include <time.h>

#include "core/internal.h"

namespace http_auth {

long boot_clock_seconds() noexcept {
  // sysinfo's uptime field, read from the same boot-time clock with the same
  // rounding (the kernel counts a started second as whole), but through the
  // vDSO: sysinfo is a full system call that also sums memory and load
  // figures, and every challenge and Digest check reads the clock.
  struct timespec now {};
  if (clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
    return now.tv_sec + (now.tv_nsec != 0 ? 1 : 0);
  }
  struct sysinfo info {};
  sysinfo(&info);
  return info.uptime;
}

}  // namespace http_auth
