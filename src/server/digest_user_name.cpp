// The user a Digest answer names: username as received, the plain name of
// username* (RFC 8187's ext-value, RFC 7616 section 3.4.4), or the user a
// userhash stands for.

#include <cstring>

#include "crypto/internal.h"
#include "parse/internal.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// RFC 8187's UTF-8''pct-encoded form of the longest name a nonce binds: three
// characters per byte, the charset and a short language tag.
constexpr unsigned int ext_user_param_capacity = 3 * (nonce_user_capacity - 1) + 32;

// The value of username* (RFC 8187 section 3.2: charset "'" language "'"
// percent-encoded bytes) as its plain bytes; UTF-8 is the only charset
// RFC 7616 allows. False for any other form, for a name that does not fit,
// and for a control character, which no user name holds.
bool decode_ext_value(const char *value, char *out, unsigned int capacity) noexcept {
  constexpr char charset[] = "UTF-8'";
  if (!ascii_case_equal_n(value, charset, sizeof charset - 1)) {
    return false;
  }
  const char *p = std::strchr(value + sizeof charset - 1, '\'');
  if (p == nullptr) {
    return false;
  }
  ++p;
  unsigned int n = 0;
  while (*p != '\0') {
    int byte = static_cast<unsigned char>(*p);
    if (byte == '%') {
      const int high = hex_digit_value(p[1]);
      const int low = high < 0 ? -1 : hex_digit_value(p[2]);
      if (low < 0) {
        return false;
      }
      byte = high << 4 | low;
      p += 3;
    } else {
      ++p;
    }
    if (byte < 0x20 || byte == 0x7f || n + 1 >= capacity) {
      return false;
    }
    out[n++] = static_cast<char>(byte);
  }
  if (n == 0) {
    return false;
  }
  out[n] = '\0';
  return true;
}

// The ext-value after "username*" at the token's position: up to the next
// comma, blank or line end. The token reader cannot take it, since the
// apostrophes that delimit its charset are quote characters to that reader.
bool read_ext_value(const char *at, char *out, unsigned int capacity) noexcept {
  const char *p = at + sizeof "username*" - 1;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  if (*p != '=') {
    return false;
  }
  ++p;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  const size_t length = std::strcspn(p, ", \t\r\n");
  if (length == 0 || length >= capacity) {
    return false;
  }
  std::memcpy(out, p, length);
  out[length] = '\0';
  return true;
}

}  // namespace

int read_answer_user(const answer_user_fields &read, const digest_offer &offer, digest_algorithm algorithm,
                     const char *realm, char *user, unsigned int user_capacity, bool *unresolved) noexcept {
  *unresolved = false;
  const bool extended = !offer.md5_only() || offer.utf8_charset;
  if (extended && read.ext_at != nullptr) {
    char value[ext_user_param_capacity];
    if (read.plain_at != nullptr || !read_ext_value(read.ext_at, value, sizeof value) ||
        !decode_ext_value(value, user, user_capacity)) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    return HTTP_AUTH_OK;
  }
  if (read.plain_status != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (offer.md5_only()) {
    return HTTP_AUTH_OK;
  }
  if (read.userhash_at == nullptr || read.userhash_status != HTTP_AUTH_OK || !ascii_case_equal(read.userhash, "true")) {
    return HTTP_AUTH_OK;
  }
  char hashed[nonce_user_capacity];
  copy_bounded(hashed, user, sizeof hashed);
  *unresolved = !resolve_userhash(algorithm, hashed, realm, user, user_capacity);
  return HTTP_AUTH_OK;
}

}  // namespace http_auth
