/*
 * Supplies uptime_seconds from the boot clock or a pinned value, adding the offset in both cases.
 */
#include "support/test_clock.h"

#include <atomic>

#include "core/internal.h"

namespace {

std::atomic<long> offset{0};
std::atomic<bool> pinned{false};
std::atomic<long> pinned_value{0};

long real_uptime() { return http_auth::boot_clock_seconds(); }

}  // namespace

namespace http_auth {

long uptime_seconds() noexcept {
  if (pinned.load()) {
    // After set_clock(50000) and advance_clock(30) this gives 50030.
    return pinned_value.load() + offset.load();
  }
  return real_uptime() + offset.load();
}

}  // namespace http_auth

namespace test_support {

void advance_clock(long seconds) { offset += seconds; }
void reset_clock() {
  offset = 0;
  pinned = false;
}
void set_clock(long uptime) {
  offset = 0;
  pinned_value = uptime;
  // Set last, so a thread that sees the pin also sees its value.
  pinned = true;
}
long clock_now() { return http_auth::uptime_seconds(); }

}  // namespace test_support
