// Encodings and digests: Base64, MD5 with its text form, the RFC 2617
// digest values, and the RFC 7616 ones for any of its hash algorithms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/internal.h"

namespace http_auth {

inline constexpr unsigned int md5_digest_size = 16;
// 32 lowercase hexadecimal characters and the terminator.
inline constexpr unsigned int digest_text_capacity = 2 * md5_digest_size + 1;

// Number of characters written (no terminator), or -1 when the capacity is
// below 4 * ((length + 2) / 3); dst is then untouched.
int base64_encode(char *dst, uint32_t capacity, const unsigned char *src, uint32_t length) noexcept;
// Number of bytes written (no terminator), or -1 when a group does not fit.
// Skips every byte outside the alphabet; '=' ends the decoding.
int base64_decode(unsigned char *dst, uint32_t capacity, const char *src, uint32_t length) noexcept;

struct md5_context {
  uint32_t state[4];
  uint32_t count[2];  // bits fed so far, low word first
  unsigned char buffer[64];
};

void md5_init(md5_context *context) noexcept;
void md5_update(md5_context *context, const void *data, uint32_t length) noexcept;
// Writes the digest and zeroes the whole context.
void md5_final(unsigned char digest[md5_digest_size], md5_context *context) noexcept;
void md5_to_hex(const unsigned char digest[md5_digest_size], char text[digest_text_capacity]) noexcept;
// Reads exactly 32 characters as 16 strtol-like base-16 pairs.
void hex_to_md5(const char *text, unsigned char digest[md5_digest_size]) noexcept;

// HA1 = MD5(user ":" realm ":" password).
void digest_ha1(const char *user, const char *realm, const char *password, unsigned char ha1[md5_digest_size]) noexcept;
// The session key text: MD5(HA1 text ":" nonce ":" cnonce) for md5-sess in
// any case, else the HA1 text.
void digest_session_ha1(const char *algorithm, const char *nonce, const char *cnonce,
                        const unsigned char ha1[md5_digest_size], char out[digest_text_capacity]) noexcept;
// The request digest text. ha1_text and entity_hash are read as exactly 32
// characters; entity_hash only for qop auth-int (it may be null otherwise).
void digest_response(const char *ha1_text, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                     const char *method, const char *uri, const char *entity_hash,
                     char out[digest_text_capacity]) noexcept;

// ---- RFC 7616 hash algorithms -------------------------------------------
//
// Both sides of a connection use these: a value is computed the same way
// whoever asks for it. MD5 runs on the code above (so its results stay
// exactly those of the functions above), SHA-256 and SHA-512/256 on
// OpenSSL's EVP interface. A status is HTTP_AUTH_OK, or HTTP_AUTH_OTHER_ERROR
// when OpenSSL could not allocate or run its context; outputs are then left
// as they were.

enum class digest_algorithm : unsigned char { md5, sha_256, sha_512_256 };
inline constexpr unsigned int digest_algorithm_count = 3;

// The widest hash, SHA-256 and SHA-512/256 alike: 32 bytes.
inline constexpr unsigned int max_hash_size = 32;
// 64 lowercase hexadecimal characters and the terminator.
inline constexpr unsigned int hash_text_capacity = 2 * max_hash_size + 1;
static_assert(hash_text_capacity >= digest_text_capacity);
// "SHA-512-256-sess", the longest name that an algorithm= value can hold.
inline constexpr unsigned int digest_algorithm_name_capacity = 17;

// What an algorithm= value names.
struct digest_algorithm_choice {
  digest_algorithm algorithm;
  bool session;  // the "-sess" form: HA1 bound to nonce and cnonce
};

// "MD5", "SHA-256" or "SHA-512-256", each alone or followed by "-sess",
// letter case ignored (RFC 7616 registers the names; clients differ in how
// they spell them). True with *choice set; false for any other text, *choice
// unchanged.
[[nodiscard]] bool parse_digest_algorithm(const char *text, digest_algorithm_choice *choice) noexcept;
// The same for a slice, which need not be terminated.
[[nodiscard]] bool parse_digest_algorithm(const char *text, size_t length, digest_algorithm_choice *choice) noexcept;
// The registered name without "-sess": "MD5", "SHA-256", "SHA-512-256".
const char *digest_algorithm_name(digest_algorithm algorithm) noexcept;
// 16 bytes for MD5, 32 for the two others.
unsigned int digest_hash_size(digest_algorithm algorithm) noexcept;
// Twice the hash size: the characters of the text form.
inline unsigned int digest_hash_text_length(digest_algorithm algorithm) noexcept {
  return 2 * digest_hash_size(algorithm);
}

// size bytes as 2 * size lowercase hexadecimal characters and a terminator.
void hash_to_hex(const unsigned char *hash, unsigned int size, char *text) noexcept;
// Exactly 2 * size hexadecimal digits of either case; false (hash unchanged)
// at the first other character.
[[nodiscard]] bool hex_to_hash(const char *text, unsigned int size, unsigned char *hash) noexcept;

// The running state of OpenSSL's SHA-256 and SHA-512 block functions, held
// as bytes so that no OpenSSL header leaks out of the hash layer (hash.cpp
// checks the sizes).
inline constexpr size_t sha256_state_size = 112;
inline constexpr size_t sha512_state_size = 216;

// One hash computation in progress, on the stack: no allocation and no
// provider lookup per value (an EVP context costs both, several times per
// request; bench/RESULTS.md). A status is HTTP_AUTH_OK, or
// HTTP_AUTH_OTHER_ERROR when a block function fails.
class hash_context {
 public:
  hash_context() noexcept = default;
  hash_context(const hash_context &) = delete;
  hash_context &operator=(const hash_context &) = delete;

  [[nodiscard]] int begin(digest_algorithm algorithm) noexcept;
  void update(const void *data, size_t length) noexcept;
  void update(const char *text) noexcept { update(text, std::strlen(text)); }
  // Writes digest_hash_size(algorithm) bytes; the status of the whole run.
  [[nodiscard]] int finish(unsigned char out[max_hash_size]) noexcept;
  // The same as text.
  [[nodiscard]] int finish_text(char out[hash_text_capacity]) noexcept;
  // The computation of other as it stands, so that one common beginning is
  // hashed once and finished in several ways.
  void copy_from(const hash_context &other) noexcept;
  // Overwrites the state (as secret as what was fed); a context begun again
  // after it hashes as a new one.
  void clear() noexcept;

 private:
  digest_algorithm algorithm_ = digest_algorithm::md5;
  // Until begin: a context that was never begun hashes nothing.
  bool failed_ = true;
  // Set up by begin for its algorithm alone: zeroing the whole union for
  // each hash would cost an MD5 answer more than its state is large.
  union {
    md5_context md5;
    alignas(8) unsigned char sha256[sha256_state_size];
    alignas(8) unsigned char sha512[sha512_state_size];
  } state_;
};

// HMAC-SHA-256 (RFC 2104) under one key, whose inner and outer states are
// hashed once when the key is set: a MAC then costs two block functions and
// two copies, without allocation. Constant-initialised, so that it can be a
// global; a MAC before set_key is that of an all-zero state, never a valid
// one, so callers keep their own mark of a key being set.
inline constexpr unsigned int hmac_sha256_size = 32;
class hmac_sha256 {
 public:
  constexpr hmac_sha256() noexcept = default;
  // False when the block function fails; the MAC is then cleared.
  [[nodiscard]] bool set_key(const unsigned char *key, size_t length) noexcept;
  // False when the block function fails (out is then unwritten).
  [[nodiscard]] bool mac(const void *data, size_t length, unsigned char out[hmac_sha256_size]) const noexcept;
  // Overwrites both states, which are as secret as the key.
  void clear() noexcept;
  // Both states as 64-bit words and back, for a copy that readers take
  // without a lock (one word at a time, each an atomic of its own).
  static constexpr size_t word_count = 2 * sha256_state_size / sizeof(uint64_t);
  void save(uint64_t words[word_count]) const noexcept;
  void load(const uint64_t words[word_count]) noexcept;

 private:
  alignas(8) unsigned char inner_[sha256_state_size]{};
  alignas(8) unsigned char outer_[sha256_state_size]{};
};

// HA1 = H(user ":" realm ":" password), digest_hash_size(algorithm) bytes.
[[nodiscard]] int compute_ha1(digest_algorithm algorithm, const char *user, const char *realm, const char *password,
                              unsigned char ha1[max_hash_size]) noexcept;
// The userhash of RFC 7616 section 3.4.4: H(user ":" realm) as text.
[[nodiscard]] int compute_userhash(digest_algorithm algorithm, const char *user, const char *realm,
                                   char out[hash_text_capacity]) noexcept;
// The session key text: for the -sess forms H(HA1 text ":" nonce ":" cnonce),
// otherwise the HA1 text itself.
[[nodiscard]] int compute_session_key(const digest_algorithm_choice &choice, const unsigned char *ha1,
                                      const char *nonce, const char *cnonce, char out[hash_text_capacity]) noexcept;
// The request digest text, and with an empty method the rspauth of
// Authentication-Info. session_key and entity_hash are read as exactly
// digest_hash_text_length(algorithm) characters; entity_hash only for qop
// auth-int (it may be null otherwise). An empty qop gives the RFC 2069 form.
[[nodiscard]] int compute_request_digest(digest_algorithm algorithm, const char *session_key, const char *nonce,
                                         const char *nc, const char *cnonce, const char *qop, const char *method,
                                         const char *uri, const char *entity_hash,
                                         char out[hash_text_capacity]) noexcept;

// The request digest hashed up to its HA2: H(session_key ":" nonce ":" nc
// ":" cnonce ":" qop ":" ...), which the response and its rspauth share.
// Each finish completes a copy, so one beginning gives both; the state is
// wiped with the object, since it stands for the session key.
class request_digest_prefix {
 public:
  request_digest_prefix() noexcept = default;
  ~request_digest_prefix() { clear(); }
  request_digest_prefix(const request_digest_prefix &) = delete;
  request_digest_prefix &operator=(const request_digest_prefix &) = delete;

  // As compute_request_digest reads its arguments, with their lengths.
  [[nodiscard]] int begin(digest_algorithm algorithm, const char *session_key, std::string_view nonce,
                          std::string_view nc, std::string_view cnonce, std::string_view qop) noexcept;
  // Whether a begin succeeded since the last clear.
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  // The request digest text of method and uri; the prefix stays as it is.
  [[nodiscard]] int finish(std::string_view method, std::string_view uri, const char *entity_hash,
                           char out[hash_text_capacity]) const noexcept;
  void copy_from(const request_digest_prefix &other) noexcept;
  void clear() noexcept;

 private:
  hash_context context_;
  digest_algorithm algorithm_ = digest_algorithm::md5;
  bool auth_int_ = false;
  bool ready_ = false;
};

}  // namespace http_auth
