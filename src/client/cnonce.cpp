#include <cstdio>

#include "client/internal.h"

namespace http_auth {

void make_cnonce(char *dst, unsigned int capacity, const char *serial) noexcept {
  // Uptime and serial number keep cnonces of different boots and devices
  // apart; the random value keeps those of one second apart.
  std::snprintf(dst, capacity, "%lu%s%ld", static_cast<unsigned long>(uptime_seconds()), serial, next_random());
}

}  // namespace http_auth
