// The four header extraction exports, and the extraction with any field
// name, with any header block and capacity: the result is cut, never
// overrun; a smaller buffer gets a prefix of what a large one gets; and what
// is copied starts with the field name and its colon.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "http_auth.h"
#include "parse/internal.h"

namespace {

constexpr char fill = 0x5a;
constexpr unsigned int large = 1 << 16;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct header {
  int (*extract)(const char *, char *, unsigned int);
  const char *name;
};

const header headers[] = {
    {http_auth_www_authenticate_h, "WWW-Authenticate"},
    {http_auth_proxy_authenticate_h, "Proxy-Authenticate"},
    {http_auth_authentication_info_h, "Authentication-Info"},
    {http_auth_authorization_h, "Authorization"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  unsigned int which = in.byte() % 5;
  unsigned int capacity = in.u16();
  capacity = (capacity & 0x8000) != 0 ? capacity % 4 : capacity % 600;
  fuzz::heap_text own_name;
  const char *name = nullptr;
  if (which < 4) {
    name = headers[which].name;
  } else {
    own_name = in.text(in.byte() % 24);
    name = own_name.get();
  }
  fuzz::heap_text text = in.rest();

  auto run = [&](char *dst, unsigned int cap) {
    if (which < 4) {
      return headers[which].extract(text.get(), dst, cap);
    }
    return http_auth::extract_header_values(name, text.get(), dst, cap) == 1 ? HTTP_AUTH_OK : HTTP_AUTH_OTHER_ERROR;
  };

  fuzz::heap_text dst = fuzz::buffer(capacity, fill);
  int result = run(dst.get(), capacity);
  check(result == HTTP_AUTH_OK || result == HTTP_AUTH_OTHER_ERROR);
  if (capacity == 0) {
    // The one byte behind a buffer of capacity 0 must not be written.
    check(dst.get()[0] == fill);
    return 0;
  }
  size_t length = strnlen(dst.get(), capacity);
  check(length < capacity);
  if (result != HTTP_AUTH_OK) {
    check(length == 0);
    return 0;
  }

  fuzz::heap_text whole = fuzz::buffer(large, fill);
  check(run(whole.get(), large) == HTTP_AUTH_OK);
  check(std::memcmp(whole.get(), dst.get(), length) == 0);
  size_t whole_length = std::strlen(whole.get());
  check(length == whole_length || length == capacity - 1);
  // The copy starts with the field name and its colon (a name that holds a
  // line end of its own is cut there, and the rest is not its value).
  size_t name_length = std::strlen(name);
  if (whole_length > 0 && std::strstr(name, "\r\n") == nullptr) {
    check(whole_length > name_length && strncasecmp(whole.get(), name, name_length) == 0 &&
          whole.get()[name_length] == ':');
  }
  return 0;
}
