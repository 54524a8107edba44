// MD5 as RFC 1321 defines it, and the 32-character text form of a digest.
// Every Digest request hashes several short texts, so the transform is kept
// tight: rounds fully unrolled, state in registers across the blocks of one
// call, message words loaded with memcpy (one load each on little-endian).
#include <bit>
#include <cstdint>
#include <cstring>

#include "crypto/internal.h"

namespace http_auth {
namespace {

static_assert(sizeof(md5_context) == 4 * 4 + 2 * 4 + 64, "the context layout has no padding");

inline uint32_t load_le32(const unsigned char *p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline void store_le32(unsigned char *p, uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(p, &v, sizeof v);
}

// The auxiliary functions in forms that need fewer dependent operations than
// the textbook ones but give the same values: F selects with one xor-and-xor,
// G's two terms never share a set bit, so they may be added instead of or-ed.
// The word and the constant go into a first: a is four steps old, so that sum
// is off the chain that waits for b. The empty asm keeps the compiler from
// reassociating the sum back onto that chain (clang otherwise adds the
// constant after the function value, one more step of latency per round).
#define MD5_PRESUM(a, x, t) \
  a += (x) + (t); \
  __asm__("" : "+r"(a))
#define MD5_STEP_F(a, b, c, d, x, s, t) \
  MD5_PRESUM(a, x, t); \
  a += (d) ^ ((b) & ((c) ^ (d))); \
  a = std::rotl(a, s) + (b)
#define MD5_STEP_G(a, b, c, d, x, s, t) \
  MD5_PRESUM(a, x, t); \
  a += (~(d)) & (c); \
  a += (d) & (b); \
  a = std::rotl(a, s) + (b)
#define MD5_STEP_H(a, b, c, d, x, s, t) \
  MD5_PRESUM(a, x, t); \
  a += (b) ^ (c) ^ (d); \
  a = std::rotl(a, s) + (b)
#define MD5_STEP_I(a, b, c, d, x, s, t) \
  MD5_PRESUM(a, x, t); \
  a += (c) ^ ((b) | ~(d)); \
  a = std::rotl(a, s) + (b)

// Transforms count consecutive 64-byte blocks.
void md5_blocks(uint32_t state[4], const unsigned char *data, size_t count) noexcept {
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  for (; count != 0; --count, data += 64) {
    const uint32_t aa = a;
    const uint32_t bb = b;
    const uint32_t cc = c;
    const uint32_t dd = d;

    MD5_STEP_F(a, b, c, d, load_le32(data + 0), 7, 0xd76aa478);
    MD5_STEP_F(d, a, b, c, load_le32(data + 4), 12, 0xe8c7b756);
    MD5_STEP_F(c, d, a, b, load_le32(data + 8), 17, 0x242070db);
    MD5_STEP_F(b, c, d, a, load_le32(data + 12), 22, 0xc1bdceee);
    MD5_STEP_F(a, b, c, d, load_le32(data + 16), 7, 0xf57c0faf);
    MD5_STEP_F(d, a, b, c, load_le32(data + 20), 12, 0x4787c62a);
    MD5_STEP_F(c, d, a, b, load_le32(data + 24), 17, 0xa8304613);
    MD5_STEP_F(b, c, d, a, load_le32(data + 28), 22, 0xfd469501);
    MD5_STEP_F(a, b, c, d, load_le32(data + 32), 7, 0x698098d8);
    MD5_STEP_F(d, a, b, c, load_le32(data + 36), 12, 0x8b44f7af);
    MD5_STEP_F(c, d, a, b, load_le32(data + 40), 17, 0xffff5bb1);
    MD5_STEP_F(b, c, d, a, load_le32(data + 44), 22, 0x895cd7be);
    MD5_STEP_F(a, b, c, d, load_le32(data + 48), 7, 0x6b901122);
    MD5_STEP_F(d, a, b, c, load_le32(data + 52), 12, 0xfd987193);
    MD5_STEP_F(c, d, a, b, load_le32(data + 56), 17, 0xa679438e);
    MD5_STEP_F(b, c, d, a, load_le32(data + 60), 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, load_le32(data + 4), 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, load_le32(data + 24), 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, load_le32(data + 44), 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, load_le32(data + 0), 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, load_le32(data + 20), 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, load_le32(data + 40), 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, load_le32(data + 60), 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, load_le32(data + 16), 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, load_le32(data + 36), 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, load_le32(data + 56), 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, load_le32(data + 12), 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, load_le32(data + 32), 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, load_le32(data + 52), 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, load_le32(data + 8), 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, load_le32(data + 28), 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, load_le32(data + 48), 20, 0x8d2a4c8a);

    MD5_STEP_H(a, b, c, d, load_le32(data + 20), 4, 0xfffa3942);
    MD5_STEP_H(d, a, b, c, load_le32(data + 32), 11, 0x8771f681);
    MD5_STEP_H(c, d, a, b, load_le32(data + 44), 16, 0x6d9d6122);
    MD5_STEP_H(b, c, d, a, load_le32(data + 56), 23, 0xfde5380c);
    MD5_STEP_H(a, b, c, d, load_le32(data + 4), 4, 0xa4beea44);
    MD5_STEP_H(d, a, b, c, load_le32(data + 16), 11, 0x4bdecfa9);
    MD5_STEP_H(c, d, a, b, load_le32(data + 28), 16, 0xf6bb4b60);
    MD5_STEP_H(b, c, d, a, load_le32(data + 40), 23, 0xbebfbc70);
    MD5_STEP_H(a, b, c, d, load_le32(data + 52), 4, 0x289b7ec6);
    MD5_STEP_H(d, a, b, c, load_le32(data + 0), 11, 0xeaa127fa);
    MD5_STEP_H(c, d, a, b, load_le32(data + 12), 16, 0xd4ef3085);
    MD5_STEP_H(b, c, d, a, load_le32(data + 24), 23, 0x04881d05);
    MD5_STEP_H(a, b, c, d, load_le32(data + 36), 4, 0xd9d4d039);
    MD5_STEP_H(d, a, b, c, load_le32(data + 48), 11, 0xe6db99e5);
    MD5_STEP_H(c, d, a, b, load_le32(data + 60), 16, 0x1fa27cf8);
    MD5_STEP_H(b, c, d, a, load_le32(data + 8), 23, 0xc4ac5665);

    MD5_STEP_I(a, b, c, d, load_le32(data + 0), 6, 0xf4292244);
    MD5_STEP_I(d, a, b, c, load_le32(data + 28), 10, 0x432aff97);
    MD5_STEP_I(c, d, a, b, load_le32(data + 56), 15, 0xab9423a7);
    MD5_STEP_I(b, c, d, a, load_le32(data + 20), 21, 0xfc93a039);
    MD5_STEP_I(a, b, c, d, load_le32(data + 48), 6, 0x655b59c3);
    MD5_STEP_I(d, a, b, c, load_le32(data + 12), 10, 0x8f0ccc92);
    MD5_STEP_I(c, d, a, b, load_le32(data + 40), 15, 0xffeff47d);
    MD5_STEP_I(b, c, d, a, load_le32(data + 4), 21, 0x85845dd1);
    MD5_STEP_I(a, b, c, d, load_le32(data + 32), 6, 0x6fa87e4f);
    MD5_STEP_I(d, a, b, c, load_le32(data + 60), 10, 0xfe2ce6e0);
    MD5_STEP_I(c, d, a, b, load_le32(data + 24), 15, 0xa3014314);
    MD5_STEP_I(b, c, d, a, load_le32(data + 52), 21, 0x4e0811a1);
    MD5_STEP_I(a, b, c, d, load_le32(data + 16), 6, 0xf7537e82);
    MD5_STEP_I(d, a, b, c, load_le32(data + 44), 10, 0xbd3af235);
    MD5_STEP_I(c, d, a, b, load_le32(data + 8), 15, 0x2ad7d2bb);
    MD5_STEP_I(b, c, d, a, load_le32(data + 36), 21, 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I
#undef MD5_PRESUM

}  // namespace

void md5_init(md5_context *context) noexcept {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void md5_update(md5_context *context, const void *data, uint32_t length) noexcept {
  const auto *input = static_cast<const unsigned char *>(data);
  const uint32_t position = (context->count[0] >> 3) & 0x3f;
  const uint32_t bits_low = length << 3;
  context->count[0] += bits_low;
  if (context->count[0] < bits_low) {
    ++context->count[1];
  }
  context->count[1] += length >> 29;

  const uint32_t room = 64 - position;
  if (length < room) {
    // Short texts of a Digest computation mostly end here: a copy, no block.
    if (length != 0) {
      std::memcpy(context->buffer + position, input, length);
    }
    return;
  }
  uint32_t used = 0;
  if (position != 0) {
    std::memcpy(context->buffer + position, input, room);
    md5_blocks(context->state, context->buffer, 1);
    used = room;
  }
  const uint32_t whole = (length - used) / 64;
  if (whole != 0) {
    md5_blocks(context->state, input + used, whole);
    used += whole * 64;
  }
  if (length != used) {
    std::memcpy(context->buffer, input + used, length - used);
  }
}

void md5_final(unsigned char digest[md5_digest_size], md5_context *context) noexcept {
  // The padding written in place: the same bytes as feeding 0x80, the zero
  // run and the 8 length bytes through md5_update, without its bookkeeping.
  const uint32_t position = (context->count[0] >> 3) & 0x3f;
  unsigned char *buffer = context->buffer;
  buffer[position] = 0x80;
  if (position < 56) {
    std::memset(buffer + position + 1, 0, 56 - position - 1);
  } else {
    std::memset(buffer + position + 1, 0, 64 - position - 1);
    md5_blocks(context->state, buffer, 1);
    std::memset(buffer, 0, 56);
  }
  store_le32(buffer + 56, context->count[0]);
  store_le32(buffer + 60, context->count[1]);
  md5_blocks(context->state, buffer, 1);
  for (unsigned int i = 0; i < 4; ++i) {
    store_le32(digest + 4 * i, context->state[i]);
  }
  // The context held message bytes (a password, for HA1): wipe it in a way
  // the compiler may not drop as a dead store.
  explicit_bzero(context, sizeof *context);
}

void md5_to_hex(const unsigned char digest[md5_digest_size], char text[digest_text_capacity]) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < md5_digest_size; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  text[2 * md5_digest_size] = '\0';
}

void hex_to_md5(const char *text, unsigned char digest[md5_digest_size]) noexcept {
  for (unsigned int i = 0; i < md5_digest_size; ++i) {
    // Each pair is a text of its own, as strtol would see it: white space
    // and a sign are taken, conversion stops at the first non-digit, a
    // negative value leaves the byte as it was.
    const unsigned char pair[2] = {static_cast<unsigned char>(text[2 * i]),
                                   static_cast<unsigned char>(text[2 * i + 1])};
    unsigned int at = 0;
    while (at < 2 && is_c_space(pair[at])) {
      ++at;
    }
    bool negative = false;
    if (at < 2 && (pair[at] == '+' || pair[at] == '-')) {
      negative = pair[at] == '-';
      ++at;
    }
    int value = 0;
    // A NUL ends the pair's text as it would end strtol's; it is no digit.
    for (; at < 2; ++at) {
      const int v = hex_digit_value(static_cast<char>(pair[at]));
      if (v < 0) {
        break;
      }
      value = value * 16 + v;
    }
    // strtol gives "-0" the value 0, which is stored like any other 0.
    if (negative && value != 0) {
      continue;
    }
    digest[i] = static_cast<unsigned char>(value);
  }
}

}  // namespace http_auth
