// The hash algorithms of RFC 7616 behind one context: MD5 on the library's
// own code, SHA-256 and SHA-512/256 on OpenSSL's EVP interface, so that the
// digest values are written once for all three.
#include <openssl/evp.h>
#include <strings.h>

#include <atomic>

#include "crypto/internal.h"

namespace http_auth {
namespace {

struct algorithm_row {
  digest_algorithm algorithm;
  const char *name;
  unsigned int size;
};

constexpr algorithm_row algorithm_rows[digest_algorithm_count] = {
    {digest_algorithm::md5, "MD5", md5_digest_size},
    {digest_algorithm::sha_256, "SHA-256", 32},
    {digest_algorithm::sha_512_256, "SHA-512-256", 32},
};
static_assert(sizeof("SHA-512-256-sess") == digest_algorithm_name_capacity);

const algorithm_row &row_of(digest_algorithm algorithm) noexcept {
  return algorithm_rows[static_cast<unsigned int>(algorithm)];
}

constexpr char session_suffix[] = "-sess";
constexpr size_t session_suffix_length = sizeof session_suffix - 1;

// OpenSSL 3 looks a digest up in its providers on every init given
// EVP_sha256(); an EVP_MD fetched once skips that, which is what keeps a
// SHA-256 verification near the cost of an MD5 one (bench/RESULTS.md).
// Fetched on first use and kept for the process; a fetch that fails (no
// memory) is tried again by the next call.
constinit std::atomic<EVP_MD *> fetched_digests[digest_algorithm_count]{};

const EVP_MD *evp_digest(digest_algorithm algorithm) noexcept {
  std::atomic<EVP_MD *> &slot = fetched_digests[static_cast<unsigned int>(algorithm)];
  EVP_MD *md = slot.load(std::memory_order_acquire);
  if (md != nullptr) {
    return md;
  }
  EVP_MD *fresh = EVP_MD_fetch(nullptr, algorithm == digest_algorithm::sha_256 ? "SHA2-256" : "SHA2-512/256", nullptr);
  if (fresh == nullptr) {
    return nullptr;
  }
  EVP_MD *expected = nullptr;
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    // Another thread fetched it meanwhile.
    EVP_MD_free(fresh);
    return expected;
  }
  return fresh;
}

}  // namespace

bool parse_digest_algorithm(const char *text, size_t length, digest_algorithm_choice *choice) noexcept {
  bool session = false;
  if (length > session_suffix_length &&
      strncasecmp(text + length - session_suffix_length, session_suffix, session_suffix_length) == 0) {
    session = true;
    length -= session_suffix_length;
  }
  for (const algorithm_row &row : algorithm_rows) {
    if (std::strlen(row.name) == length && strncasecmp(text, row.name, length) == 0) {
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

void hash_to_hex(const unsigned char *hash, unsigned int size, char *text) noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = digits[hash[i] >> 4];
    text[2 * i + 1] = digits[hash[i] & 0x0f];
  }
  text[2 * size] = '\0';
}

bool hex_to_hash(const char *text, unsigned int size, unsigned char *hash) noexcept {
  unsigned char bytes[max_hash_size];
  if (size > max_hash_size) {
    return false;
  }
  for (unsigned int i = 0; i < size; ++i) {
    const int high = hex_digit_value(text[2 * i]);
    if (high < 0) {
      return false;
    }
    const int low = hex_digit_value(text[2 * i + 1]);
    if (low < 0) {
      return false;
    }
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  std::memcpy(hash, bytes, size);
  return true;
}

hash_context::~hash_context() { EVP_MD_CTX_free(evp_); }

int hash_context::begin(digest_algorithm algorithm) noexcept {
  algorithm_ = algorithm;
  failed_ = false;
  if (algorithm == digest_algorithm::md5) {
    md5_init(&md5_);
    return HTTP_AUTH_OK;
  }
  if (evp_ == nullptr) {
    evp_ = EVP_MD_CTX_new();
    if (evp_ == nullptr) {
      failed_ = true;
      return HTTP_AUTH_OTHER_ERROR;
    }
  }
  const EVP_MD *md = evp_digest(algorithm);
  if (md == nullptr || EVP_DigestInit_ex(evp_, md, nullptr) != 1) {
    failed_ = true;
    return HTTP_AUTH_OTHER_ERROR;
  }
  return HTTP_AUTH_OK;
}

void hash_context::update(const void *data, size_t length) noexcept {
  if (failed_) {
    return;
  }
  if (algorithm_ == digest_algorithm::md5) {
    // md5_update counts in 32 bits; the texts hashed here (a uri at most)
    // are fed in pieces that never reach that.
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (length > UINT32_MAX) {
      md5_update(&md5_, bytes, UINT32_MAX);
      bytes += UINT32_MAX;
      length -= UINT32_MAX;
    }
    md5_update(&md5_, bytes, static_cast<uint32_t>(length));
    return;
  }
  if (EVP_DigestUpdate(evp_, data, length) != 1) {
    failed_ = true;
  }
}

int hash_context::finish(unsigned char out[max_hash_size]) noexcept {
  if (failed_) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  if (algorithm_ == digest_algorithm::md5) {
    md5_final(out, &md5_);
    return HTTP_AUTH_OK;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(evp_, digest, &length) != 1 || length != digest_hash_size(algorithm_)) {
    failed_ = true;
    return HTTP_AUTH_OTHER_ERROR;
  }
  std::memcpy(out, digest, length);
  return HTTP_AUTH_OK;
}

int hash_context::finish_text(char out[hash_text_capacity]) noexcept {
  unsigned char digest[max_hash_size];
  const int status = finish(digest);
  if (status != HTTP_AUTH_OK) {
    return status;
  }
  hash_to_hex(digest, digest_hash_size(algorithm_), out);
  return HTTP_AUTH_OK;
}

}  // namespace http_auth
