// The parameter readers with any text, name, kind and capacity. A value is
// whole or not at all: never more than the capacity allows, never a byte
// written past it, the buffer untouched unless the read succeeds, and a
// reported size that really is enough.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fuzz_input.h"
#include "http_auth.h"
#include "parse/internal.h"

namespace {

constexpr char fill = 0x5a;
constexpr uint32_t untouched = 0xdeadbeef;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool untouched_buffer(const char *dst, unsigned int capacity) {
  for (unsigned int i = 0; i < (capacity == 0 ? 1 : capacity); ++i) {
    if (dst[i] != fill) {
      return false;
    }
  }
  return true;
}

// 0 to 3: the three exports and get_hex_value; 4: read_param_value with a
// raw kind, so that unknown kinds are read too.
int call(int reader, int raw_kind, const char *text, const char *name, char *dst, unsigned int capacity,
         uint32_t *number) {
  switch (reader) {
    case 0:
      return http_auth_read_token_value(text, name, dst, capacity);
    case 1:
      return http_auth_get_string_value(text, name, dst, capacity);
    case 2:
      return http_auth_get_token_value(text, name, dst, capacity);
    case 3:
      return http_auth::get_hex_value(text, name, dst, capacity, number);
    default:
      return http_auth::read_param_value(text, name, dst, capacity, number, raw_kind);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  uint8_t selector = in.byte();
  int reader = selector % 5;
  int raw_kind = (selector >> 3) % 6;
  bool hex = reader == 3 || (reader == 4 && raw_kind == http_auth::PARAM_HEX);
  // Small capacities often: 0, 1 and 2 are where the edges are.
  unsigned int capacity = in.u16();
  capacity = (capacity & 0x8000) != 0 ? capacity % 4 : capacity % 1200;
  size_t name_length = in.byte() % 24;
  fuzz::heap_text name = in.text(name_length);
  fuzz::heap_text text = in.rest();

  fuzz::heap_text dst = fuzz::buffer(capacity, fill);
  uint32_t number = untouched;
  errno = EBADF;
  int result = call(reader, raw_kind, text.get(), name.get(), dst.get(), capacity, &number);
  int errno_after = errno;

  check(errno_after == EBADF || (hex && errno_after == ERANGE));
  if (capacity < 2) {
    check(result == HTTP_AUTH_BAD_INPUT);
    check(untouched_buffer(dst.get(), capacity));
    return 0;
  }
  check(result == HTTP_AUTH_OK || result == HTTP_AUTH_NOT_FOUND || result > 0);
  check(number == untouched || (hex && result == HTTP_AUTH_OK));
  if (result == HTTP_AUTH_NOT_FOUND) {
    check(untouched_buffer(dst.get(), capacity));
    return 0;
  }
  if (result > 0) {
    // The size needed: more than was given, and enough when given.
    check(result >= 3 && static_cast<unsigned int>(result) > capacity);
    check(untouched_buffer(dst.get(), capacity));
    auto needed = static_cast<unsigned int>(result);
    fuzz::heap_text exact = fuzz::buffer(needed, fill);
    uint32_t again = untouched;
    errno = EBADF;
    int again_result = call(reader, raw_kind, text.get(), name.get(), exact.get(), needed, &again);
    if (hex) {
      // The size is told before the number is judged: with room for it, the
      // value may still be refused and a later one read or sized instead.
      check(again_result == HTTP_AUTH_OK || again_result == HTTP_AUTH_NOT_FOUND ||
            (again_result > 0 && static_cast<unsigned int>(again_result) > needed));
      return 0;
    }
    check(again_result == HTTP_AUTH_OK);
    check(std::strlen(exact.get()) == needed - 1);
    return 0;
  }
  size_t length = strnlen(dst.get(), capacity);
  check(length < capacity);
  // Values are copied from the text, never made up.
  check(std::strstr(text.get(), dst.get()) != nullptr);
  if (hex) {
    check(dst.get()[0] != '-');
    char *stop = nullptr;
    unsigned long value = std::strtoul(dst.get(), &stop, 16);
    check(stop != dst.get() && *stop == '\0' && value <= std::numeric_limits<uint32_t>::max());
    check(number == value);
  }
  return 0;
}
