// The nonce text and its key. A nonce proves by itself that this server
// issued it: its last 32 hexadecimal digits are an authenticator (HMAC-
// SHA-256 under a key made at start, truncated) over the issue time and
// microseconds it spells and an issue counter it carries, so issuing stores
// nothing.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "core/owners.h"
#include "http_auth_paths.h"
#include "server/nonce_store.h"

namespace http_auth {

namespace {

// The keyed authenticator. Process-local (an OpenSSL object): the key it was
// made from lives in the store.
constinit EVP_MAC_CTX *mac_context GUARDED_BY(http_auth_mutex) = nullptr;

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
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_length = 0;
  if (mac_context == nullptr || EVP_MAC_init(mac_context, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac_context, material, sizeof material) != 1 ||
      EVP_MAC_final(mac_context, mac, &mac_length, sizeof mac) != 1 || mac_length < mac_bytes) {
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

[[nodiscard]] EVP_MAC_CTX *make_mac(const unsigned char key[nonce_key_size]) noexcept {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) {
    return nullptr;
  }
  EVP_MAC_CTX *context = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (context == nullptr) {
    return nullptr;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context, key, nonce_key_size, params) != 1) {
    EVP_MAC_CTX_free(context);
    return nullptr;
  }
  return context;
}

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

bool make_nonce_key(unsigned char key[nonce_key_size]) noexcept {
  size_t got = 0;
  while (got < nonce_key_size) {
    ssize_t n = getrandom(key + got, nonce_key_size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got == nonce_key_size) {
    return true;
  }
  // Without getrandom (an old kernel), the device file.
  unique_file stream(retry_fopen(paths::random_device, "re"));
  if (!stream) {
    syslog(LOG_ERR, "Could not open %s. %m", paths::random_device);
    return false;
  }
  if (std::fread(key, 1, nonce_key_size, stream.get()) != nonce_key_size) {
    syslog(LOG_ERR, "Could not read from %s. %m", paths::random_device);
    return false;
  }
  return true;
}

bool use_nonce_key(const unsigned char key[nonce_key_size]) noexcept {
  if (mac_context == nullptr) {
    mac_context = make_mac(key);
  } else if (EVP_MAC_init(mac_context, key, nonce_key_size, nullptr) != 1) {
    EVP_MAC_CTX_free(mac_context);
    mac_context = nullptr;
  }
  return mac_context != nullptr;
}

void drop_nonce_mac() noexcept {
  if (mac_context != nullptr) {
    EVP_MAC_CTX_free(mac_context);
    mac_context = nullptr;
  }
}

uint64_t nonce_index_salt(const unsigned char key[nonce_key_size]) noexcept {
  uint64_t salt = 0;
  std::memcpy(&salt, key + nonce_key_size - sizeof salt, sizeof salt);
  return salt;
}

}  // namespace http_auth
