/*
 * Fills a caller's buffer with random bytes, from getrandom first and from the device file when
 * that stops short. A false result can leave dst partly written.
 */
#include <sys/random.h>
#include <syslog.h>

#include <cerrno>

#include "core/internal.h"
#include "core/owners.h"
#include "http_auth_paths.h"

namespace http_auth {

bool random_bytes(unsigned char *dst, size_t size) noexcept {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(dst + got, size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got == size) {
    return true;
  }
  // Without getrandom (an old kernel), the device file.
  unique_file stream(retry_fopen(paths::random_device, "re"));
  if (!stream) {
    syslog(LOG_ERR, "Could not open %s. %m", paths::random_device);
    return false;
  }
  // Starts again at dst, overwriting what getrandom had delivered; a short read counts as failure.
  if (std::fread(dst, 1, size, stream.get()) != size) {
    syslog(LOG_ERR, "Could not read from %s. %m", paths::random_device);
    return false;
  }
  return true;
}

}  // namespace http_auth
