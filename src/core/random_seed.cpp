/*
 * Makes a 32-bit seed from four bytes of the random device, or from the clock when the device
 * cannot be opened or read, so callers get no failure result. The stream sits in a slot shared
 * under http_auth_mutex, which is null again on every return.
 */
#include <sys/time.h>
#include <syslog.h>

#include <cstring>

#include "core/internal.h"
#include "http_auth_paths.h"

namespace http_auth {
namespace {

// The stream slot of the seed reader; only touched with http_auth_mutex held.
FILE *seed_stream GUARDED_BY(http_auth_mutex) = nullptr;

}  // namespace

uint32_t random_seed() noexcept REQUIRES(http_auth_mutex) {
  seed_stream = retry_fopen(paths::random_device, "r");
  if (seed_stream == nullptr) {
    syslog(LOG_ERR, "Could not open %s. %m", paths::random_device);
  } else {
    unsigned char bytes[4];
    size_t got = std::fread(bytes, 1, sizeof bytes, seed_stream);
    if (got == sizeof bytes) {
      retry_fclose(seed_stream);
      seed_stream = nullptr;
      uint32_t seed;
      std::memcpy(&seed, bytes, sizeof seed);
      return seed;
    }
    syslog(LOG_ERR, "Could not read from %s. %m", paths::random_device);
    retry_fclose(seed_stream);
    seed_stream = nullptr;
  }
  struct timeval now {};
  gettimeofday(&now, nullptr);
  // tv_usec stays below 1000000, so the cast loses nothing.
  return static_cast<uint32_t>(now.tv_usec);
}

}  // namespace http_auth
