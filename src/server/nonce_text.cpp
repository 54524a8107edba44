// The nonce text and its key. A nonce proves by itself that this server
// issued it: its last 32 hexadecimal digits are an authenticator (HMAC-
// SHA-256 under a key made at start, truncated) over the issue time and
// microseconds it spells and an issue counter it carries, so issuing stores
// nothing.

#include <cstdlib>
#include <cstring>

#include "server/nonce_store.h"

namespace http_auth {

namespace {

// The keyed authenticator, its HMAC states hashed once per key. Process-local:
// the key it was made from lives in the store. mac_keyed says that it holds
// a key.
constinit hmac_sha256 nonce_mac GUARDED_BY(http_auth_mutex);
constinit bool mac_keyed GUARDED_BY(http_auth_mutex) = false;

const char hex_digits[] = "0123456789abcdef";

void put_le32(unsigned char *out, uint32_t value) noexcept {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// The authenticator's digits for a nonce id; false when the MAC fails.
[[nodiscard]] bool authenticator_text(const nonce_id &id, char out[mac_digits]) noexcept REQUIRES(http_auth_mutex) {
  unsigned char material[12];
  put_le32(material, id.issue_time);
  put_le32(material + 4, id.microseconds);
  put_le32(material + 8, id.serial);
  unsigned char mac[hmac_sha256_size];
  static_assert(mac_bytes <= hmac_sha256_size);
  if (!mac_keyed || !nonce_mac.mac(material, sizeof material, mac)) {
    return false;
  }
  for (unsigned int i = 0; i < mac_bytes; ++i) {
    out[2 * i] = hex_digits[mac[i] >> 4];
    out[2 * i + 1] = hex_digits[mac[i] & 0xf];
  }
  return true;
}

// A digit of the lowercase hexadecimal form that nonces are issued in.
bool is_lower_hex(char c) noexcept { return hex_digit_value(c) >= 0 && !(c >= 'A' && c <= 'F'); }

}  // namespace

[[nodiscard]] bool parse_nonce(const char *nonce, long issued, nonce_id *id) noexcept {
  if (strnlen(nonce, nonce_capacity) != nonce_text_length || nonce[nonce_time_digits] != 'Y') {
    return false;
  }
  for (unsigned int i = 0; i < nonce_time_digits; ++i) {
    if (!is_lower_hex(nonce[i])) {
      return false;
    }
  }
  uint32_t microseconds = 0;
  for (unsigned int i = nonce_time_digits + 1; i < authenticator_offset; ++i) {
    if (nonce[i] < '0' || nonce[i] > '9') {
      return false;
    }
    microseconds = microseconds * 10 + static_cast<uint32_t>(nonce[i] - '0');
  }
  uint32_t serial = 0;
  for (unsigned int i = authenticator_offset; i < nonce_text_length; ++i) {
    if (!is_lower_hex(nonce[i])) {
      return false;
    }
    if (i >= authenticator_offset + mac_digits) {
      serial = serial << 4 | static_cast<uint32_t>(hex_digit_value(nonce[i]));
    }
  }
  *id = nonce_id{static_cast<uint32_t>(issued), microseconds, serial};
  return true;
}

bool nonce_issue_time(const char *nonce, long *issued) noexcept {
  char *end = nullptr;
  long value = std::strtol(nonce, &end, 16);
  if (end != nonce + nonce_time_digits) {
    return false;
  }
  *issued = value;
  return true;
}

void write_nonce_text(const nonce_id &id, bool keyed, char dst[nonce_capacity]) noexcept {
  char text[nonce_capacity];
  std::snprintf(text, sizeof text, "%08lxY%06ld", static_cast<unsigned long>(id.issue_time),
                static_cast<long>(id.microseconds));
  if (!keyed || !authenticator_text(id, text + authenticator_offset)) {
    std::memset(text + authenticator_offset, '0', mac_digits);
  }
  for (unsigned int i = 0; i < serial_digits; ++i) {
    text[authenticator_offset + mac_digits + i] = hex_digits[(id.serial >> (4 * (serial_digits - 1 - i))) & 0xf];
  }
  text[nonce_text_length] = '\0';
  copy_bounded(dst, text, nonce_capacity);
}

bool nonce_is_authentic(const nonce_id &id, const char *nonce) noexcept {
  char expected[mac_digits];
  return authenticator_text(id, expected) && constant_time_equal(expected, nonce + authenticator_offset, mac_digits);
}

bool make_nonce_key(unsigned char key[nonce_key_size]) noexcept { return random_bytes(key, nonce_key_size); }

bool use_nonce_key(const unsigned char key[nonce_key_size]) noexcept {
  mac_keyed = nonce_mac.set_key(key, nonce_key_size);
  return mac_keyed;
}

void drop_nonce_mac() noexcept {
  nonce_mac.clear();
  mac_keyed = false;
}

uint64_t nonce_index_salt(const unsigned char key[nonce_key_size]) noexcept {
  uint64_t salt = 0;
  std::memcpy(&salt, key + nonce_key_size - sizeof salt, sizeof salt);
  return salt;
}

}  // namespace http_auth
