// OpenSSL's allocations failing: every RFC 7616 computation over SHA-256 or
// SHA-512/256 reports HTTP_AUTH_OTHER_ERROR and leaves its output alone, and
// MD5, which allocates nothing, still works.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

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

class FailingOpenSslAllocations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allocator_installed);
    fail_allocations = true;
  }
  void TearDown() override { fail_allocations = false; }
};

TEST_F(FailingOpenSslAllocations, EveryComputationReportsTheFailure) {
  for (digest_algorithm algorithm : {digest_algorithm::sha_256, digest_algorithm::sha_512_256}) {
    unsigned char ha1[max_hash_size];
    std::memset(ha1, 0xa5, sizeof ha1);
    EXPECT_EQ(compute_ha1(algorithm, "u", "r", "p", ha1), HTTP_AUTH_OTHER_ERROR);
    EXPECT_EQ(ha1[0], 0xa5);
    char text[hash_text_capacity] = "untouched";
    EXPECT_EQ(compute_userhash(algorithm, "u", "r", text), HTTP_AUTH_OTHER_ERROR);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(compute_session_key({algorithm, true}, ha1, "n", "c", text), HTTP_AUTH_OTHER_ERROR);
    EXPECT_STREQ(text, "untouched");
    const char key[hash_text_capacity] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_EQ(compute_request_digest(algorithm, key, "n", "00000001", "c", "auth", "GET", "/", nullptr, text),
              HTTP_AUTH_OTHER_ERROR);
    EXPECT_STREQ(text, "untouched");
    // A session key that is the HA1 text needs no hash, so no allocation.
    EXPECT_EQ(compute_session_key({algorithm, false}, ha1, "n", "c", text), HTTP_AUTH_OK);
  }
  unsigned char ha1[max_hash_size];
  EXPECT_EQ(compute_ha1(digest_algorithm::md5, "u", "r", "p", ha1), HTTP_AUTH_OK);
}

TEST_F(FailingOpenSslAllocations, RecoversOnceMemoryReturns) {
  unsigned char ha1[max_hash_size];
  EXPECT_EQ(compute_ha1(digest_algorithm::sha_256, "u", "r", "p", ha1), HTTP_AUTH_OTHER_ERROR);
  fail_allocations = false;
  EXPECT_EQ(compute_ha1(digest_algorithm::sha_256, "u", "r", "p", ha1), HTTP_AUTH_OK);
}

}  // namespace
