// The verdicts of authentic nonces that a process keeps to spare the HMAC
// of a nonce in use: a reused nonce is judged by its HMAC once, while a text
// that differs from an authentic one in its authenticator, a nonce of an
// earlier key, and nonces checked by many threads at once are judged as if
// nothing were kept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/internal.h"
#include "support/robust_lock.h"
#include "support/test_clock.h"

using namespace http_auth;

namespace {

constexpr size_t authenticator_at = 15;
constexpr size_t authenticator_digits = 24;

std::string issue() {
  char text[nonce_capacity];
  issue_nonce(text);
  return text;
}

std::string with_authenticator_of(std::string nonce, const std::string &other) {
  nonce.replace(authenticator_at, authenticator_digits, other, authenticator_at, authenticator_digits);
  return nonce;
}

std::string altered(std::string nonce, size_t at) {
  nonce[at] = nonce[at] == '0' ? '1' : '0';
  return nonce;
}

// Parameter: whether the store is the one shared by forked processes.
class NonceVerdicts : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    test_support::set_clock(1000);
    if (GetParam() && !test_support::robust_locks_available()) {
      GTEST_SKIP() << "no robust process-shared locks on this system";
    }
    start();
  }
  void TearDown() override {
    nonce_cache_free();
    nonce_cache_unshare();
    test_support::reset_clock();
  }
  void start() {
    if (GetParam()) {
      ASSERT_EQ(nonce_cache_share(nonce_cache_default_limit), HTTP_AUTH_OK);
    }
    ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  }
  // A new key, as a restart of the server makes.
  void restart() {
    nonce_cache_free();
    nonce_cache_unshare();
    start();
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, NonceVerdicts, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Shared" : "PerProcess");
                         });

// As the checks of a keep-alive connection reuse its nonce, and of two
// such connections at once.
TEST_P(NonceVerdicts, AReusedNonceIsJudgedByItsHmacOnce) {
  const std::string first = issue();
  const std::string second = issue();
  const uint64_t before = nonce_inspection::verdicts_stored();
  for (uint32_t nc = 1; nc <= 50; ++nc) {
    ASSERT_EQ(check_nonce("alice", first.c_str(), nc), HTTP_AUTH_OK) << nc;
    ASSERT_EQ(check_nonce("bob", second.c_str(), nc), HTTP_AUTH_OK) << nc;
    ASSERT_TRUE(nonce_bound_to("bob", second.c_str())) << nc;
  }
  EXPECT_EQ(nonce_inspection::verdicts_stored() - before, 2u);
}

// A text whose id was found authentic a moment ago but whose authenticator
// differs is refused just as one never seen: stale when it could be of the
// key's first second (a restart), a bad nonce otherwise. None of them spends
// the count the real nonce goes on with, and none is kept.
TEST_P(NonceVerdicts, AnAlteredAuthenticatorIsRefusedAsWithoutVerdicts) {
  const std::string in_key_second = issue();  // the key was made at 1000
  test_support::set_clock(1005);
  const std::string later = issue();
  ASSERT_EQ(check_nonce("alice", in_key_second.c_str(), 1), HTTP_AUTH_OK);
  ASSERT_EQ(check_nonce("alice", later.c_str(), 1), HTTP_AUTH_OK);
  const uint64_t kept = nonce_inspection::verdicts_stored();

  struct Row {
    std::string name;
    std::string nonce;
    int result;
  };
  std::vector<Row> rows;
  for (const auto &[nonce, result] :
       {std::pair{in_key_second, HTTP_AUTH_STALE_NONCE}, std::pair{later, HTTP_AUTH_BAD_NONCE}}) {
    for (size_t at = authenticator_at; at < authenticator_at + authenticator_digits; ++at) {
      rows.push_back({"digit " + std::to_string(at) + " of " + nonce, altered(nonce, at), result});
    }
    rows.push_back({"all zeros in " + nonce, with_authenticator_of(nonce, std::string(47, '0')), result});
  }
  // Each with the other's authenticator, which is authentic too (and
  // public): only the pair of both is.
  rows.push_back({"the later one's authenticator", with_authenticator_of(in_key_second, later), HTTP_AUTH_STALE_NONCE});
  rows.push_back({"the earlier one's authenticator", with_authenticator_of(later, in_key_second), HTTP_AUTH_BAD_NONCE});

  test_support::set_clock(1010);
  for (const Row &row : rows) {
    EXPECT_EQ(check_nonce("alice", row.nonce.c_str(), 2), row.result) << row.name;
    EXPECT_FALSE(nonce_bound_to("alice", row.nonce.c_str())) << row.name;
  }
  EXPECT_EQ(nonce_inspection::verdicts_stored(), kept);
  EXPECT_EQ(check_nonce("alice", in_key_second.c_str(), 2), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", later.c_str(), 2), HTTP_AUTH_OK);
  EXPECT_TRUE(nonce_bound_to("alice", later.c_str()));
}

// After a restart with a new key, a nonce found authentic under the old one
// is judged under the new key: stale, so the client retries with a fresh
// nonce, and not taken into the new store as a nonce answered first.
TEST_P(NonceVerdicts, ANonceOfAnEarlierKeyIsJudgedUnderTheNewOne) {
  test_support::set_clock(1002);
  const std::string old_key = issue();
  ASSERT_EQ(check_nonce("alice", old_key.c_str(), 1), HTTP_AUTH_OK);
  ASSERT_TRUE(nonce_bound_to("alice", old_key.c_str()));
  test_support::set_clock(1005);
  restart();
  test_support::set_clock(1006);
  EXPECT_FALSE(nonce_bound_to("alice", old_key.c_str()));
  EXPECT_EQ(check_nonce("alice", old_key.c_str(), 2), HTTP_AUTH_STALE_NONCE);
  EXPECT_EQ(nonce_cache_population(), 0u);
  const std::string new_key = issue();
  EXPECT_EQ(check_nonce("alice", new_key.c_str(), 1), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", new_key.c_str(), 2), HTTP_AUTH_OK);
}

// Many threads checking the same nonces at once, more of them than verdicts
// are kept, so that threads keep replacing verdicts that others read: every
// genuine check is accepted (or too old to judge, when the other threads'
// counts moved its window past it), and every check of a nonce that carries
// another nonce's authenticator is refused before it spends its count.
TEST(NonceVerdictConcurrency, ChecksOfTheSameNoncesFromManyThreads) {
  test_support::set_clock(1000);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  test_support::set_clock(1001);
  constexpr size_t nonce_count = 256;
  std::vector<std::string> genuine;
  for (size_t k = 0; k < nonce_count; ++k) {
    genuine.push_back(issue());
    ASSERT_EQ(check_nonce("alice", genuine.back().c_str(), 1), HTTP_AUTH_OK);
  }
  std::vector<std::string> forged;
  for (size_t k = 0; k < nonce_count; ++k) {
    forged.push_back(with_authenticator_of(genuine[k], genuine[(k + 1) % nonce_count]));
  }
  constexpr uint32_t thread_count = 8;
  constexpr uint32_t rounds = 12;
  std::atomic<int> accepted{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t round = 0; round < rounds; ++round) {
        const uint32_t nc = 2 + round * thread_count + t;
        for (size_t k = 0; k < nonce_count; ++k) {
          if (check_nonce("alice", forged[k].c_str(), nc) != HTTP_AUTH_BAD_NONCE) {
            ++wrong;
          }
          const int status = check_nonce("alice", genuine[k].c_str(), nc);
          if (status == HTTP_AUTH_OK) {
            ++accepted;
          } else if (status != HTTP_AUTH_STALE_NONCE) {
            ++wrong;
          }
          // The judgement under the library lock, too.
          if (k % 16 == t &&
              (nonce_bound_to("alice", forged[k].c_str()) || !nonce_bound_to("alice", genuine[k].c_str()))) {
            ++wrong;
          }
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  nonce_cache_free();
  test_support::reset_clock();
}

}  // namespace
