// hex_to_md5 with any 32 bytes against strtol itself, pair by pair: each
// pair as a text of its own in base 16, a result from 0 to 255 stored, any
// other result leaving the byte as it was. The text is a heap block of
// exactly 32 bytes, so a read of a 33rd is seen.
#include <cstdlib>
#include <cstring>

#include "crypto/internal.h"
#include "fuzz_input.h"

namespace {

constexpr unsigned int text_size = 2 * http_auth::md5_digest_size;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void reference(const char *text, unsigned char digest[http_auth::md5_digest_size]) {
  for (unsigned int i = 0; i < http_auth::md5_digest_size; ++i) {
    const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    const long value = std::strtol(pair, nullptr, 16);
    if (value >= 0 && value <= 255) {
      digest[i] = static_cast<unsigned char>(value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  // The text: the first 32 bytes (NUL bytes where the input is shorter).
  fuzz::heap_text text = fuzz::buffer(text_size, '\0');
  for (unsigned int i = 0; i < text_size; ++i) {
    text.get()[i] = static_cast<char>(in.byte());
  }
  // What the digest holds before: the next 16 bytes, else a value other
  // than 0, so that a byte wrongly kept or wrongly stored as 0 shows.
  unsigned char ours[http_auth::md5_digest_size];
  for (unsigned int i = 0; i < http_auth::md5_digest_size; ++i) {
    ours[i] = size > text_size + i ? in.byte() : 0xa5;
  }
  unsigned char theirs[http_auth::md5_digest_size];
  std::memcpy(theirs, ours, sizeof theirs);
  http_auth::hex_to_md5(text.get(), ours);
  reference(text.get(), theirs);
  check(std::memcmp(ours, theirs, sizeof ours) == 0);
  return 0;
}
