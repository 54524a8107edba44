// The token search against the plain quadratic search it replaces: any
// difference in the result is a fault. The field-name search built on it is
// compared with its plain form as well.
#include <cstdlib>

#include "fuzz_input.h"
#include "http_auth.h"
#include "parse/internal.h"
#include "support/find_token_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  size_t token_length = in.byte() % 24;
  fuzz::heap_text token = in.text(token_length);
  fuzz::heap_text text = in.rest();
  const char *found = http_auth_find_token(text.get(), token.get());
  if (found != reference::find_token(text.get(), token.get())) {
    std::abort();
  }
  if (http_auth_strwrd(text.get(), token.get()) != found) {
    std::abort();
  }
  if (http_auth::find_header_field(text.get(), token.get()) != reference::find_header_field(text.get(), token.get())) {
    std::abort();
  }
  return 0;
}
