#include "core/internal.h"

namespace http_auth {

bool constant_time_equal(const void *a, const void *b, size_t length) noexcept {
  // Volatile reads and an accumulated difference: the loop cannot be turned
  // into an early exit at the first differing byte, so the time taken tells
  // nothing about where a guessed secret goes wrong.
  const volatile unsigned char *x = static_cast<const volatile unsigned char *>(a);
  const volatile unsigned char *y = static_cast<const volatile unsigned char *>(b);
  unsigned char difference = 0;
  for (size_t i = 0; i < length; ++i) {
    difference = static_cast<unsigned char>(difference | (x[i] ^ y[i]));
  }
  return difference == 0;
}

}  // namespace http_auth
