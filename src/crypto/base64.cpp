// Base64 over caller buffers: the padded RFC 4648 form out, a forgiving
// reading in (Basic credentials come from arbitrary clients, and the stored
// web-service user names are written by older tools without checks).
#include <cstdint>

#include "crypto/internal.h"

namespace http_auth {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof alphabet == 64 + 1);

// Marks bytes outside the alphabet; real values stop at 63.
constexpr unsigned char invalid = 255;

struct decode_table {
  unsigned char value[128];
};

// Inverts the alphabet at compile time: 'A' gives 0, '/' gives 63.
constexpr decode_table make_decode_table() {
  decode_table table{};
  for (unsigned char &v : table.value) {
    v = invalid;
  }
  for (unsigned int i = 0; i < 64; ++i) {
    table.value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
  return table;
}

constexpr decode_table decoding = make_decode_table();
static_assert(decoding.value[static_cast<unsigned char>('=')] == invalid);

}  // namespace

// Returns the number of characters written, or -1 with dst untouched when they do not fit. No NUL
// is added.
int base64_encode(char *dst, uint32_t capacity, const unsigned char *src, uint32_t length) noexcept {
  // 64-bit arithmetic: a length near 2^32 must not wrap to a small size.
  const uint64_t output_length = 4 * ((static_cast<uint64_t>(length) + 2) / 3);
  // Each started group of 3 bytes costs 4 characters, so 4 bytes need 8.
  if (capacity < output_length) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  char *out = dst;
  uint32_t i = 0;
  // Subtracting keeps the test from wrapping, as i + 3 could near 2^32.
  for (; length - i >= 3; i += 3) {
    // The 24 bits are cut into four 6-bit indexes from the top: "Man" gives 19, 22, 5 and 46,
    // which is "TWFu".
    const uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *out++ = alphabet[(group >> 18) & 0x3f];
    *out++ = alphabet[(group >> 12) & 0x3f];
    *out++ = alphabet[(group >> 6) & 0x3f];
    *out++ = alphabet[group & 0x3f];
  }
  const uint32_t rest = length - i;
  if (rest == 1) {
    const uint32_t group = uint32_t{src[i]} << 16;
    *out++ = alphabet[(group >> 18) & 0x3f];
    *out++ = alphabet[(group >> 12) & 0x3f];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    const uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
    *out++ = alphabet[(group >> 18) & 0x3f];
    *out++ = alphabet[(group >> 12) & 0x3f];
    *out++ = alphabet[(group >> 6) & 0x3f];
    *out++ = '=';
  }
  return static_cast<int>(out - dst);
}

// Returns the byte count, or -1 when dst is too small, with the groups decoded so far left in it.
// Characters outside the alphabet are skipped, and the first '=' ends the input.
int base64_decode(unsigned char *dst, uint32_t capacity, const char *src, uint32_t length) noexcept {
  if (length == 0) {
    return 0;
  }
  uint64_t written = 0;
  uint32_t group = 0;
  unsigned int values = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '=') {
      break;
    }
    // The table has 128 entries, so higher bytes must go before the lookup.
    if (c >= 128) {
      continue;
    }
    const unsigned char v = decoding.value[c];
    if (v == invalid) {
      continue;
    }
    group = (group << 6) | v;
    if (++values < 4) {
      continue;
    }
    if (written + 3 > capacity) {
      return -1;
    }
    dst[written++] = static_cast<unsigned char>(group >> 16);
    dst[written++] = static_cast<unsigned char>(group >> 8);
    dst[written++] = static_cast<unsigned char>(group);
    group = 0;
    values = 0;
  }
  // A lone leftover value holds only 6 bits: no whole byte, nothing to write.
  if (values >= 2) {
    // Two leftover values give 1 byte and three give 2, padded or not: "QUI" and "QUI=" both
    // decode to "AB".
    const unsigned int bytes = values - 1;
    if (written + bytes > capacity) {
      return -1;
    }
    // Moves the bits to where a full group has them: two values are 12 bits, shifted up by 12, so
    // the byte is again at bit 16.
    group <<= 6 * (4 - values);
    dst[written++] = static_cast<unsigned char>(group >> 16);
    if (bytes == 2) {
      dst[written++] = static_cast<unsigned char>(group >> 8);
    }
  }
  return static_cast<int>(written);
}

}  // namespace http_auth
