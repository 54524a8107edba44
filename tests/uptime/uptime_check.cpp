// The library's clock gives what sysinfo's uptime field gives. Built apart
// from the gtest executables, which replace uptime_seconds with the test
// clock.
#include <sys/sysinfo.h>

#include <cstdio>

#include "core/internal.h"

namespace {

long sysinfo_uptime() {
  struct sysinfo info {};
  sysinfo(&info);
  return info.uptime;
}

}  // namespace

int main() {
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    long before = sysinfo_uptime();
    long ours = http_auth::uptime_seconds();
    long after = sysinfo_uptime();
    // A second may tick between the calls; the value must lie between.
    if (ours < before || ours > after) {
      std::printf("uptime_seconds %ld outside sysinfo's %ld..%ld\n", ours, before, after);
      ++mismatches;
    }
  }
  if (mismatches != 0) {
    return 1;
  }
  std::printf("uptime_seconds agrees with sysinfo\n");
  return 0;
}
