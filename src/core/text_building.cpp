/*
 * Builds NUL-terminated text in fixed caller buffers. The append functions find the end with
 * strlen, so dst must already be terminated, and a refusal leaves it unchanged. header_builder
 * runs them only while ok() holds, so callers can chain pieces and check once.
 */
#include <cstring>

#include "core/internal.h"

namespace http_auth {

int append_bounded(char *dst, unsigned int capacity, const char *src, unsigned int count) noexcept {
  // The test is on count, not on strlen(src): callers pass the length they
  // mean to append and rely on the refusal being decided by it.
  size_t used = std::strlen(dst);
  if (used + count >= capacity) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  size_t n = strnlen(src, count);
  std::memcpy(dst + used, src, n);
  dst[used + n] = '\0';
  return HTTP_AUTH_OK;
}

int append_quoted(char *dst, unsigned int capacity, const char *src, unsigned int count) noexcept {
  size_t used = std::strlen(dst);
  // Two quotes and the NUL need room too: with 5 characters used and a count of 3, capacity must
  // be at least 11.
  if (used + count + 2 >= capacity) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  size_t n = strnlen(src, count);
  dst[used] = '"';
  std::memcpy(dst + used + 1, src, n);
  dst[used + 1 + n] = '"';
  dst[used + 2 + n] = '\0';
  return HTTP_AUTH_OK;
}

void header_builder::text(const char *src, unsigned int count) noexcept {
  if (ok()) {
    status_ = append_bounded(dst_, capacity_, src, count);
  }
}

void header_builder::quoted(const char *src, unsigned int count) noexcept {
  if (ok()) {
    status_ = append_quoted(dst_, capacity_, src, count);
  }
}

char *copy_bounded(char *dst, const char *src, unsigned int capacity) noexcept {
  if (capacity == 0) {
    return dst;
  }
  dst[capacity - 1] = '\0';
  size_t n = strnlen(src, capacity - 1);
  std::memcpy(dst, src, n);
  // Zeroes the whole tail, so no old bytes of dst remain after a short src.
  std::memset(dst + n, 0, capacity - 1 - n);
  return dst;
}

}  // namespace http_auth
