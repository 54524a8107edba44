// OpenSSL's allocations failing: the RFC 7616 computations run on OpenSSL's
// block functions and allocate nothing, so every one of them, for every
// algorithm, still gives exactly the value it gives with memory, and so does
// the nonce authenticator's HMAC.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/internal.h"

using namespace http_auth;

namespace {

std::atomic<bool> fail_allocations{false};

void *test_malloc(size_t size, const char *, int) { return fail_allocations.load() ? nullptr : std::malloc(size); }
void *test_realloc(void *p, size_t size, const char *, int) {
  return fail_allocations.load() ? nullptr : std::realloc(p, size);
}
void test_free(void *p, const char *, int) { std::free(p); }

// OpenSSL takes its allocator only before its first allocation, so it is set
// before main runs.
const bool allocator_installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

// Every value of one algorithm, concatenated: HA1, userhash, session key,
// request digest and the HMAC of the nonce material.
std::string all_values(digest_algorithm algorithm) {
  std::string values;
  unsigned char ha1[max_hash_size];
  char text[hash_text_capacity];
  EXPECT_EQ(compute_ha1(algorithm, "u", "r", "p", ha1), HTTP_AUTH_OK);
  hash_to_hex(ha1, digest_hash_size(algorithm), text);
  values += text;
  EXPECT_EQ(compute_userhash(algorithm, "u", "r", text), HTTP_AUTH_OK);
  values += text;
  EXPECT_EQ(compute_session_key({algorithm, true}, ha1, "n", "c", text), HTTP_AUTH_OK);
  values += text;
  const char key[hash_text_capacity] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(compute_request_digest(algorithm, key, "n", "00000001", "c", "auth", "GET", "/", nullptr, text),
            HTTP_AUTH_OK);
  values += text;
  return values;
}

std::string nonce_mac_text() {
  hmac_sha256 mac;
  const unsigned char key[32] = {1, 2, 3};
  EXPECT_TRUE(mac.set_key(key, sizeof key));
  unsigned char out[hmac_sha256_size];
  EXPECT_TRUE(mac.mac("material", 8, out));
  char text[2 * hmac_sha256_size + 1];
  hash_to_hex(out, hmac_sha256_size, text);
  return text;
}

TEST(OpenSslAllocations, NoComputationNeedsThem) {
  std::string with_memory[digest_algorithm_count];
  for (digest_algorithm algorithm : {digest_algorithm::md5, digest_algorithm::sha_256, digest_algorithm::sha_512_256}) {
    with_memory[static_cast<unsigned int>(algorithm)] = all_values(algorithm);
  }
  const std::string mac_with_memory = nonce_mac_text();
  ASSERT_TRUE(allocator_installed);
  fail_allocations = true;
  for (digest_algorithm algorithm : {digest_algorithm::md5, digest_algorithm::sha_256, digest_algorithm::sha_512_256}) {
    EXPECT_EQ(all_values(algorithm), with_memory[static_cast<unsigned int>(algorithm)])
        << digest_algorithm_name(algorithm);
  }
  EXPECT_EQ(nonce_mac_text(), mac_with_memory);
  fail_allocations = false;
  // The failing allocator was in use: OpenSSL's own allocations did fail.
  fail_allocations = true;
  EXPECT_EQ(OPENSSL_malloc(16), nullptr);
  fail_allocations = false;
}

}  // namespace
