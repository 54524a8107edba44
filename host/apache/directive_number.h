// The numbers the module's directives take. Nothing here knows httpd, so
// that it is tested on its own.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace http_auth_host {

// A whole number from 0 to limit as strtol reads it (leading blanks and a
// sign allowed, nothing after the digits), or -1 for any other text.
inline long directive_number(const char *text, long limit) noexcept {
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > limit) {
    return -1;
  }
  return value;
}

}  // namespace http_auth_host
