// The nonce text and its key. A nonce proves by itself that this server
// issued it: its last 32 hexadecimal digits are an authenticator (HMAC-
// SHA-256 under a key made at start, truncated) over the issue time and
// microseconds it spells and an issue counter it carries, so issuing stores
// nothing.

#include <atomic>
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

// A copy of the MAC's states that check_nonce reads before it takes the
// library lock, kept as a sequence lock: the writer (holding the lock) makes
// the count odd, writes the words, and makes it even again; a reader whose
// count was odd or changed meanwhile discards its copy. Every word is an
// atomic, so no read is torn into a value anything acts on. The last word
// says whether a key is set.
constexpr size_t published_key_words = hmac_sha256::word_count;
constinit std::atomic<uint64_t> published_sequence{0};
constinit std::atomic<uint64_t> published_words[published_key_words + 1]{};

void publish_mac() noexcept REQUIRES(http_auth_mutex) {
  uint64_t words[published_key_words];
  nonce_mac.save(words);
  const uint64_t sequence = published_sequence.load(std::memory_order_relaxed);
  // Each word a release store, so that a reader that sees one of them also
  // sees the odd count before it (no fences: ThreadSanitizer cannot follow
  // them).
  published_sequence.store(sequence + 1, std::memory_order_relaxed);
  for (size_t i = 0; i < published_key_words; ++i) {
    published_words[i].store(words[i], std::memory_order_release);
  }
  published_words[published_key_words].store(mac_keyed ? 1 : 0, std::memory_order_release);
  published_sequence.store(sequence + 2, std::memory_order_release);
  explicit_bzero(words, sizeof words);
}

const char hex_digits[] = "0123456789abcdef";

void put_le32(unsigned char *out, uint32_t value) noexcept {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// The authenticator's digits for a nonce id under mac; false when the MAC
// fails.
[[nodiscard]] bool authenticator_text(const hmac_sha256 &mac_key, const nonce_id &id, char out[mac_digits]) noexcept {
  unsigned char material[12];
  put_le32(material, id.issue_time);
  put_le32(material + 4, id.microseconds);
  put_le32(material + 8, id.serial);
  unsigned char mac[hmac_sha256_size];
  static_assert(mac_bytes <= hmac_sha256_size);
  if (!mac_key.mac(material, sizeof material, mac)) {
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

// The text of id into dst, its authenticator under mac_key; all zeros for
// none or when the MAC fails (false then).
bool compose_text(const nonce_id &id, const hmac_sha256 *mac_key, char dst[nonce_capacity]) noexcept {
  char text[nonce_capacity];
  std::snprintf(text, sizeof text, "%08lxY%06ld", static_cast<unsigned long>(id.issue_time),
                static_cast<long>(id.microseconds));
  const bool made = mac_key != nullptr && authenticator_text(*mac_key, id, text + authenticator_offset);
  if (!made) {
    std::memset(text + authenticator_offset, '0', mac_digits);
  }
  for (unsigned int i = 0; i < serial_digits; ++i) {
    text[authenticator_offset + mac_digits + i] = hex_digits[(id.serial >> (4 * (serial_digits - 1 - i))) & 0xf];
  }
  text[nonce_text_length] = '\0';
  copy_bounded(dst, text, nonce_capacity);
  return made;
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
  const char *end = nullptr;
  bool range_error = false;
  long value = c_strtol_hex(nonce, &end, &range_error);
  if (end != nonce + nonce_time_digits) {
    return false;
  }
  *issued = value;
  return true;
}

void write_nonce_text(const nonce_id &id, bool keyed, char dst[nonce_capacity]) noexcept {
  (void)compose_text(id, keyed && mac_keyed ? &nonce_mac : nullptr, dst);
}

namespace {

// The authenticator of id under mac_key compared with the nonce's, and the
// verdict kept under key_version when it is authentic.
bool judged_by_mac(const hmac_sha256 &mac_key, const nonce_id &id, const char *nonce, uint64_t key_version) noexcept {
  char expected[mac_digits];
  if (!authenticator_text(mac_key, id, expected) ||
      !constant_time_equal(expected, nonce + authenticator_offset, mac_digits)) {
    return false;
  }
  remember_verdict(id, expected, key_version);
  return true;
}

}  // namespace

bool nonce_is_authentic(const nonce_id &id, const char *nonce) noexcept {
  if (!mac_keyed) {
    return false;
  }
  // The lock holds the key: its version is the one in use.
  const uint64_t key_version = published_sequence.load(std::memory_order_relaxed);
  return verdict_remembered(id, nonce + authenticator_offset, key_version) ||
         judged_by_mac(nonce_mac, id, nonce, key_version);
}

namespace {

// The MAC as last published, into mac_key: false when a key was being set
// meanwhile. *keyed: a key is set; *key_version: the key it is.
[[nodiscard]] bool load_published_mac(hmac_sha256 &mac_key, uint64_t *key_version, bool *keyed) noexcept {
  const uint64_t before = published_sequence.load(std::memory_order_acquire);
  if ((before & 1) != 0) {
    return false;
  }
  uint64_t words[published_key_words];
  // Acquire loads: the count read after them is at least as new as any word
  // they saw.
  for (size_t i = 0; i < published_key_words; ++i) {
    words[i] = published_words[i].load(std::memory_order_acquire);
  }
  *keyed = published_words[published_key_words].load(std::memory_order_acquire) == 1;
  if (published_sequence.load(std::memory_order_relaxed) != before) {
    explicit_bzero(words, sizeof words);
    return false;
  }
  mac_key.load(words);
  explicit_bzero(words, sizeof words);
  *key_version = before;
  return true;
}

}  // namespace

bool judge_nonce_unlocked(const nonce_id &id, const char *nonce, uint64_t *key_version, bool *authentic) noexcept {
  // A verdict is kept only under the version of a key that was set: one
  // found under the version read here is that key's, and the caller sees
  // whether the key is still in use as it does for a verdict of the HMAC.
  const uint64_t published = published_sequence.load(std::memory_order_acquire);
  if ((published & 1) == 0 && verdict_remembered(id, nonce + authenticator_offset, published)) {
    *key_version = published;
    *authentic = true;
    return true;
  }
  hmac_sha256 mac_key;
  bool keyed = false;
  if (!load_published_mac(mac_key, key_version, &keyed)) {
    return false;
  }
  *authentic = keyed && judged_by_mac(mac_key, id, nonce, *key_version);
  mac_key.clear();
  return true;
}

bool write_nonce_text_unlocked(const nonce_id &id, char dst[nonce_capacity], uint64_t *key_version) noexcept {
  hmac_sha256 mac_key;
  bool keyed = false;
  if (!load_published_mac(mac_key, key_version, &keyed)) {
    (void)compose_text(id, nullptr, dst);
    return false;
  }
  const bool made = compose_text(id, keyed ? &mac_key : nullptr, dst);
  mac_key.clear();
  return made;
}

uint64_t nonce_key_version() noexcept { return published_sequence.load(std::memory_order_relaxed); }

bool make_nonce_key(unsigned char key[nonce_key_size]) noexcept { return random_bytes(key, nonce_key_size); }

bool use_nonce_key(const unsigned char key[nonce_key_size]) noexcept {
  prepare_verdicts();
  mac_keyed = nonce_mac.set_key(key, nonce_key_size);
  publish_mac();
  return mac_keyed;
}

void drop_nonce_mac() noexcept {
  nonce_mac.clear();
  mac_keyed = false;
  publish_mac();
}

uint64_t nonce_index_salt(const unsigned char key[nonce_key_size]) noexcept {
  uint64_t salt = 0;
  std::memcpy(&salt, key + nonce_key_size - sizeof salt, sizeof salt);
  return salt;
}

}  // namespace http_auth
