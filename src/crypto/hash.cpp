// The hash algorithms of RFC 7616 behind one context: MD5 on the library's
// own code, SHA-256 and SHA-512/256 on OpenSSL's block functions, so that the
// digest values are written once for all three.
//
// OpenSSL 3 marks the SHA256_* and SHA512_* functions deprecated in favour
// of EVP, whose context allocates and dispatches through a provider on each
// init: about 80 ns per hash and two allocations, several hashes a request
// (bench/RESULTS.md). The block functions are the same code underneath and
// stay in the 3.x ABI; this file alone uses them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "crypto/internal.h"

namespace http_auth {
namespace {

// Runs one Digest hash at a time in hash_context, computes HMAC-SHA-256, and converts between
// algorithm names, hash bytes and hexadecimal text. The algorithm table supplies the names that
// parsing matches and the sizes that bound finish and finish_text. A hash runs begin, then update,
// then finish; failed_ carries an error through these steps, so a caller learns of a failed update
// from finish. copy_from branches a hash that is under way. hmac_sha256 instead keeps two
// precomputed states, which mac copies for each message.
struct algorithm_row {
  digest_algorithm algorithm;
  const char *name;
  unsigned int size;
};

// Rows must stay in the order of the digest_algorithm enumerators, because row_of uses the enum
// value as the index: sha_256 is 1 and must find the second row.
constexpr algorithm_row algorithm_rows[digest_algorithm_count] = {
    {digest_algorithm::md5, "MD5", md5_digest_size},
    {digest_algorithm::sha_256, "SHA-256", 32},
    {digest_algorithm::sha_512_256, "SHA-512-256", 32},
};
// 11 characters of name, 5 of suffix and the terminator make 17; a longer name in the table would
// need a larger capacity.
static_assert(sizeof("SHA-512-256-sess") == digest_algorithm_name_capacity);

const algorithm_row &row_of(digest_algorithm algorithm) noexcept {
  return algorithm_rows[static_cast<unsigned int>(algorithm)];
}

constexpr char session_suffix[] = "-sess";
constexpr size_t session_suffix_length = sizeof session_suffix - 1;

// The state buffers are cast to these structs and copied by the buffer's size, so a different size
// would overrun or truncate a state, and a stricter alignment would break the casts.
static_assert(sizeof(SHA256_CTX) == sha256_state_size && alignof(SHA256_CTX) <= 8);
static_assert(sizeof(SHA512_CTX) == sha512_state_size && alignof(SHA512_CTX) <= 8);
static_assert(SHA256_DIGEST_LENGTH == max_hash_size && hmac_sha256_size == SHA256_DIGEST_LENGTH);

// The initial hash value of SHA-512/256 (FIPS 180-4, 5.3.6.2). OpenSSL keeps
// its own initialiser of it internal; SHA512_Final writes md_len bytes of
// the state, 32 here, which is the whole of SHA-512/256's truncation.
constexpr SHA_LONG64 sha512_256_initial[8] = {0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL,
                                              0x963877195940eabdULL, 0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL,
                                              0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL};

[[nodiscard]] bool sha512_256_init(SHA512_CTX *context) noexcept {
  if (SHA512_Init(context) != 1) {
    return false;
  }
  // This must follow SHA512_Init, which clears the counters but also sets SHA-512's own starting
  // words and its 64-byte output length; both are replaced here.
  std::memcpy(context->h, sha512_256_initial, sizeof context->h);
  context->md_len = 32;
  return true;
}

SHA256_CTX *as_sha256(unsigned char *state) noexcept { return reinterpret_cast<SHA256_CTX *>(state); }
SHA512_CTX *as_sha512(unsigned char *state) noexcept { return reinterpret_cast<SHA512_CTX *>(state); }

}  // namespace

bool parse_digest_algorithm(const char *text, size_t length, digest_algorithm_choice *choice) noexcept {
  bool session = false;
  // Strictly greater, so a bare "-sess" is not reduced to an empty name. "MD5-sess" has length 8:
  // the suffix matches at offset 3 and length becomes 3. Only one suffix is removed, so
  // "MD5-sess-sess" leaves "MD5-sess", which matches no row.
  if (length > session_suffix_length &&
      ascii_case_equal_n(text + length - session_suffix_length, session_suffix, session_suffix_length)) {
    session = true;
    length -= session_suffix_length;
  }
  for (const algorithm_row &row : algorithm_rows) {
    // The lengths are compared first so that a mere prefix cannot match and the comparison stays
    // inside both texts.
    if (std::strlen(row.name) == length && ascii_case_equal_n(text, row.name, length)) {
      choice->algorithm = row.algorithm;
      choice->session = session;
      return true;
    }
  }
  return false;
}

bool parse_digest_algorithm(const char *text, digest_algorithm_choice *choice) noexcept {
  return parse_digest_algorithm(text, std::strlen(text), choice);
}

const char *digest_algorithm_name(digest_algorithm algorithm) noexcept { return row_of(algorithm).name; }

unsigned int digest_hash_size(digest_algorithm algorithm) noexcept { return row_of(algorithm).size; }

// text needs room for 2 * size + 1 characters. The byte 0x3f becomes '3' then 'f'; a size of 0
// writes the terminator alone.
void hash_to_hex(const unsigned char *hash, unsigned int size, char *text) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = digits[hash[i] >> 4];
    text[2 * i + 1] = digits[hash[i] & 0x0f];
  }
  text[2 * size] = '\0';
}

bool hex_to_hash(const char *text, unsigned int size, unsigned char *hash) noexcept {
  // Decoding goes into a local buffer so that a bad digit late in the text leaves hash unchanged;
  // its capacity is why a size above 32 is refused.
  unsigned char bytes[max_hash_size];
  if (size > max_hash_size) {
    return false;
  }
  for (unsigned int i = 0; i < size; ++i) {
    const int high = hex_digit_value(text[2 * i]);
    // Checked before the second character is read, so a terminated text that is too short stops at
    // its NUL instead of being read beyond it.
    if (high < 0) {
      return false;
    }
    const int low = hex_digit_value(text[2 * i + 1]);
    if (low < 0) {
      return false;
    }
    // The shift binds before the or: "a5" gives 10 << 4 | 5, which is 165.
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  std::memcpy(hash, bytes, size);
  return true;
}

int hash_context::begin(digest_algorithm algorithm) noexcept {
  algorithm_ = algorithm;
  switch (algorithm) {
    case digest_algorithm::md5:
      md5_init(&state_.md5);
      // md5_init reports no status, so the mark left by construction, clear or an earlier failure
      // has to be reset by hand.
      failed_ = false;
      break;
    case digest_algorithm::sha_256:
      failed_ = SHA256_Init(as_sha256(state_.sha256)) != 1;
      break;
    case digest_algorithm::sha_512_256:
      failed_ = !sha512_256_init(as_sha512(state_.sha512));
      break;
  }
  return failed_ ? HTTP_AUTH_OTHER_ERROR : HTTP_AUTH_OK;
}

void hash_context::update(const void *data, size_t length) noexcept {
  // After a failure, later pieces are ignored and the error waits for finish; without this,
  // hashing could resume with a piece missing.
  if (failed_) {
    return;
  }
  switch (algorithm_) {
    case digest_algorithm::md5: {
      // md5_update counts in 32 bits; the texts hashed here (a uri at most)
      // are fed in pieces that never reach that.
      const auto *bytes = static_cast<const unsigned char *>(data);
      // A length of 2^32 + 10 is fed as one piece of 4294967295 bytes and a last one of 11.
      while (length > UINT32_MAX) {
        md5_update(&state_.md5, bytes, UINT32_MAX);
        bytes += UINT32_MAX;
        length -= UINT32_MAX;
      }
      md5_update(&state_.md5, bytes, static_cast<uint32_t>(length));
      break;
    }
    case digest_algorithm::sha_256:
      failed_ = SHA256_Update(as_sha256(state_.sha256), data, length) != 1;
      break;
    case digest_algorithm::sha_512_256:
      failed_ = SHA512_Update(as_sha512(state_.sha512), data, length) != 1;
      break;
  }
}

int hash_context::finish(unsigned char out[max_hash_size]) noexcept {
  if (failed_) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  unsigned char digest[max_hash_size];
  switch (algorithm_) {
    case digest_algorithm::md5:
      // md5_final cannot fail, so it may write to out directly, 16 bytes only. It also zeroes the
      // state, so another hash needs a new begin.
      md5_final(out, &state_.md5);
      return HTTP_AUTH_OK;
    case digest_algorithm::sha_256:
      failed_ = SHA256_Final(digest, as_sha256(state_.sha256)) != 1;
      break;
    case digest_algorithm::sha_512_256:
      // The md_len of 32 set by sha512_256_init is what keeps this write within digest.
      failed_ = SHA512_Final(digest, as_sha512(state_.sha512)) != 1;
      break;
  }
  if (failed_) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  std::memcpy(out, digest, digest_hash_size(algorithm_));
  return HTTP_AUTH_OK;
}

int hash_context::finish_text(char out[hash_text_capacity]) noexcept {
  unsigned char digest[max_hash_size];
  const int status = finish(digest);
  if (status != HTTP_AUTH_OK) {
    return status;
  }
  // For MD5 only the first 16 bytes of digest are set, so the size must come from the algorithm
  // and not from the array.
  hash_to_hex(digest, digest_hash_size(algorithm_), out);
  return HTTP_AUTH_OK;
}

void hash_context::copy_from(const hash_context &other) noexcept {
  algorithm_ = other.algorithm_;
  failed_ = other.failed_;
  // Taking over the failure mark is enough: this context then refuses update and finish until its
  // next begin.
  if (failed_) {
    return;
  }
  // The algorithm's own state alone: the rest of the union was never set.
  switch (algorithm_) {
    case digest_algorithm::md5:
      state_.md5 = other.state_.md5;
      break;
    case digest_algorithm::sha_256:
      std::memcpy(state_.sha256, other.state_.sha256, sizeof state_.sha256);
      break;
    case digest_algorithm::sha_512_256:
      std::memcpy(state_.sha512, other.state_.sha512, sizeof state_.sha512);
      break;
  }
}

void hash_context::clear() noexcept {
  OPENSSL_cleanse(&state_, sizeof state_);
  // Makes update do nothing and finish return an error until begin, so the wiped state is never
  // hashed from.
  failed_ = true;
}

namespace {

// The state after the key block of RFC 2104, the key XOR pad.
[[nodiscard]] bool key_block_state(unsigned char *state, const unsigned char padded[SHA256_CBLOCK],
                                   unsigned char pad) noexcept {
  // The pad covers one whole 64-byte block, so the saved state has already absorbed the key and
  // mac need not process it again.
  unsigned char block[SHA256_CBLOCK];
  for (size_t i = 0; i < sizeof block; ++i) {
    block[i] = static_cast<unsigned char>(padded[i] ^ pad);
  }
  const bool made = SHA256_Init(as_sha256(state)) == 1 && SHA256_Update(as_sha256(state), block, sizeof block) == 1;
  // The block is the key under a known constant, so it is as secret as the key itself.
  OPENSSL_cleanse(block, sizeof block);
  return made;
}

}  // namespace

bool hmac_sha256::set_key(const unsigned char *key, size_t length) noexcept {
  constexpr size_t block = SHA256_CBLOCK;
  // Zero-filled because shorter keys are padded with zeros: a 20-byte key leaves 44 zeros, a
  // 64-byte key none, and a 65-byte key becomes a 32-byte hash followed by 32 zeros.
  unsigned char padded[block] = {};
  // RFC 2104: a key longer than the block is replaced by its hash.
  if (length > block) {
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 || SHA256_Update(&context, key, length) != 1 ||
        SHA256_Final(padded, &context) != 1) {
      OPENSSL_cleanse(padded, sizeof padded);
      clear();
      return false;
    }
  } else {
    std::memcpy(padded, key, length);
  }
  const bool made = key_block_state(inner_, padded, 0x36) && key_block_state(outer_, padded, 0x5c);
  OPENSSL_cleanse(padded, sizeof padded);
  if (!made) {
    // The first state may have been made when the second failed; clearing both avoids a half-set
    // key.
    clear();
  }
  return made;
}

bool hmac_sha256::mac(const void *data, size_t length, unsigned char out[hmac_sha256_size]) const noexcept {
  SHA256_CTX context;
  // Works on a copy, so the stored states stay at the point just after the key block and serve any
  // number of messages.
  std::memcpy(&context, inner_, sizeof context);
  unsigned char inner_hash[SHA256_DIGEST_LENGTH];
  bool made = SHA256_Update(&context, data, length) == 1 && SHA256_Final(inner_hash, &context) == 1;
  std::memcpy(&context, outer_, sizeof context);
  unsigned char result[SHA256_DIGEST_LENGTH];
  // Testing made first keeps an unset inner_hash from being hashed when the inner pass failed.
  made = made && SHA256_Update(&context, inner_hash, sizeof inner_hash) == 1 && SHA256_Final(result, &context) == 1;
  OPENSSL_cleanse(&context, sizeof context);
  OPENSSL_cleanse(inner_hash, sizeof inner_hash);
  if (made) {
    std::memcpy(out, result, sizeof result);
  }
  return made;
}

// save and load find the second state by this division; a remainder would make the two halves
// overlap.
static_assert(sha256_state_size % sizeof(uint64_t) == 0);

// With 112-byte states, inner_ fills words 0 to 13 and outer_ words 14 to 27. load relies on the
// same layout and does not check what it is given.
void hmac_sha256::save(uint64_t words[word_count]) const noexcept {
  std::memcpy(words, inner_, sizeof inner_);
  std::memcpy(words + sizeof inner_ / sizeof(uint64_t), outer_, sizeof outer_);
}

void hmac_sha256::load(const uint64_t words[word_count]) noexcept {
  std::memcpy(inner_, words, sizeof inner_);
  std::memcpy(outer_, words + sizeof inner_ / sizeof(uint64_t), sizeof outer_);
}

void hmac_sha256::clear() noexcept {
  OPENSSL_cleanse(inner_, sizeof inner_);
  OPENSSL_cleanse(outer_, sizeof outer_);
}

}  // namespace http_auth
