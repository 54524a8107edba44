// Base64 with any bytes and any capacity. Decoding never writes past the
// capacity and agrees with a plain reading of the rules (alphabet values in
// groups of four, everything else skipped, '=' ends the data); when the
// bytes do not fit, exactly the whole groups that fit are written and the
// rest of the buffer is untouched. Encoding writes the padded form only
// when it fits, and decoding it gives back the input.
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/internal.h"
#include "fuzz_input.h"

namespace {

constexpr char fill = 0x5a;
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The decoded bytes, without any capacity.
std::string reference_decode(const char *src, size_t length) {
  std::string out;
  unsigned int group = 0;
  unsigned int values = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = src[i];
    if (c == '=') {
      break;
    }
    const char *at = c == '\0' ? nullptr : std::strchr(alphabet, c);
    if (at == nullptr) {
      continue;
    }
    group = group << 6 | static_cast<unsigned int>(at - alphabet);
    if (++values == 4) {
      out += static_cast<char>(group >> 16 & 0xff);
      out += static_cast<char>(group >> 8 & 0xff);
      out += static_cast<char>(group & 0xff);
      group = 0;
      values = 0;
    }
  }
  // Two values carry one byte, three carry two; the spare bits are dropped.
  if (values == 2) {
    out += static_cast<char>(group >> 4 & 0xff);
  } else if (values == 3) {
    out += static_cast<char>(group >> 10 & 0xff);
    out += static_cast<char>(group >> 2 & 0xff);
  }
  return out;
}

bool untouched(const char *buffer, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (buffer[i] != fill) {
      return false;
    }
  }
  return true;
}

void check_decode(const char *src, uint32_t length, uint32_t capacity) {
  const std::string expected = reference_decode(src, length);
  fuzz::heap_text dst = fuzz::buffer(capacity, fill);
  auto *bytes = reinterpret_cast<unsigned char *>(dst.get());
  const int result = http_auth::base64_decode(bytes, capacity, src, length);
  if (expected.size() <= capacity) {
    check(result == static_cast<int>(expected.size()));
    check(std::memcmp(dst.get(), expected.data(), expected.size()) == 0);
    check(untouched(dst.get(), expected.size(), capacity));
    return;
  }
  // The group that does not fit fails the call; the whole groups before it
  // stay written.
  check(result == -1);
  const size_t kept = capacity / 3 * 3;
  check(std::memcmp(dst.get(), expected.data(), kept) == 0);
  check(untouched(dst.get(), kept, capacity));
}

void check_round_trip(const unsigned char *src, uint32_t length, uint32_t shortfall) {
  const uint32_t needed = 4 * ((length + 2) / 3);
  if (shortfall > 0 && needed > 0) {
    const uint32_t capacity = needed - (shortfall <= needed ? shortfall : needed);
    fuzz::heap_text small = fuzz::buffer(capacity, fill);
    check(http_auth::base64_encode(small.get(), capacity, src, length) == -1);
    check(untouched(small.get(), 0, capacity));
  }
  fuzz::heap_text text = fuzz::buffer(needed, fill);
  check(http_auth::base64_encode(text.get(), needed, src, length) == static_cast<int>(needed));
  size_t pad = length % 3 == 0 ? 0 : 3 - length % 3;
  for (size_t i = 0; i < needed; ++i) {
    const bool padding = i >= needed - pad;
    check(padding ? text.get()[i] == '=' : text.get()[i] != '\0' && std::strchr(alphabet, text.get()[i]) != nullptr);
  }
  fuzz::heap_text back = fuzz::buffer(length, fill);
  auto *bytes = reinterpret_cast<unsigned char *>(back.get());
  check(http_auth::base64_decode(bytes, length, text.get(), needed) == static_cast<int>(length));
  check(std::memcmp(back.get(), src, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  // Small capacities most of the time: the edges are at 0 to a few groups.
  const uint16_t raw = in.u16();
  const uint32_t capacity = raw & 0x8000 ? raw & 0x7fff : raw % 16;
  const uint32_t shortfall = in.byte() % 8;
  // The rest is both the text to decode and the bytes to encode; an exact
  // heap copy, so that a read past the length is seen. The text is read by
  // length: a NUL inside it is just a byte to skip.
  const size_t length = size > 3 ? size - 3 : 0;
  fuzz::heap_text copy = fuzz::buffer(length, fill);
  if (length > 0) {
    std::memcpy(copy.get(), data + 3, length);
  }
  check_decode(copy.get(), static_cast<uint32_t>(length), capacity);
  check_round_trip(reinterpret_cast<const unsigned char *>(copy.get()), static_cast<uint32_t>(length), shortfall);
  return 0;
}
