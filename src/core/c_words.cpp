// Numbers and words read as the C library reads them in the C locale.
#include "core/internal.h"

#include <climits>

namespace http_auth {

namespace {

struct hex_read {
  unsigned long magnitude = 0;
  bool negative = false;
  bool overflow = false;
};

// Both calls read the same way and differ only in the range they clamp to.
hex_read read_hex(const char *text, const char **end) noexcept {
  hex_read read;
  const char *p = text;
  while (is_c_space(*p)) {
    ++p;
  }
  if (*p == '-' || *p == '+') {
    read.negative = *p == '-';
    ++p;
  }
  const char *digits = p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit_value(p[2]) >= 0) {
    digits = p + 2;
  }
  const char *q = digits;
  for (int value; (value = hex_digit_value(*q)) >= 0; ++q) {
    if (read.magnitude > (ULONG_MAX >> 4)) {
      read.overflow = true;
    }
    read.magnitude = read.magnitude << 4 | static_cast<unsigned long>(value);
  }
  // No digit at all: nothing was converted, and the end is the text itself.
  *end = q == digits ? text : q;
  if (q == digits) {
    read = hex_read{};
  }
  return read;
}

}  // namespace

unsigned long c_strtoul_hex(const char *text, const char **end, bool *range_error) noexcept {
  hex_read read = read_hex(text, end);
  *range_error = read.overflow;
  if (read.overflow) {
    return ULONG_MAX;
  }
  return read.negative ? 0UL - read.magnitude : read.magnitude;
}

long c_strtol_hex(const char *text, const char **end, bool *range_error) noexcept {
  hex_read read = read_hex(text, end);
  const unsigned long limit = read.negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
  *range_error = read.overflow || read.magnitude > limit;
  if (*range_error) {
    return read.negative ? LONG_MIN : LONG_MAX;
  }
  if (read.negative) {
    return read.magnitude == limit ? LONG_MIN : -static_cast<long>(read.magnitude);
  }
  return static_cast<long>(read.magnitude);
}

bool ascii_case_equal(const char *a, const char *b) noexcept {
  for (;; ++a, ++b) {
    if (fold_letter(static_cast<unsigned char>(*a)) != fold_letter(static_cast<unsigned char>(*b))) {
      return false;
    }
    if (*a == '\0') {
      return true;
    }
  }
}

bool ascii_case_equal_n(const char *a, const char *b, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (fold_letter(static_cast<unsigned char>(a[i])) != fold_letter(static_cast<unsigned char>(b[i]))) {
      return false;
    }
    if (a[i] == '\0') {
      return true;
    }
  }
  return true;
}

}  // namespace http_auth
