// Nonces and the store of answered nonces: the nonce text and its keyed
// authenticator, lifetimes, nonce counts, user binding, verdicts, the limit,
// the memory a burst leaves, and the store against a plain model of it.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/internal.h"
#include "support/log_capture.h"
#include "support/nonce_group_limit.h"
#include "support/robust_lock.h"
#include "support/test_clock.h"

using namespace http_auth;

namespace {

std::string issue() {
  char text[nonce_capacity];
  std::memset(text, 'z', sizeof text);
  issue_nonce(text);
  return text;
}

// A nonce of the issued shape whose authenticator this server never made.
std::string nonce_at(long uptime, const char *rest =
                                      "Y123456"
                                      "0123456789abcdef0123456789abcdef") {
  char text[nonce_capacity + 16];
  std::snprintf(text, sizeof text, "%08lx%s", uptime, rest);
  return text;
}

// The store's groups, as the inspection interface tells them.
std::vector<nonce_inspection::group_facts> groups() {
  std::vector<nonce_inspection::group_facts> all(nonce_inspection::group_count());
  for (uint32_t number = 0; number < all.size(); ++number) {
    EXPECT_TRUE(nonce_inspection::group(number, &all[number])) << number;
  }
  return all;
}

// Nonces answered once by user until each group of the store keeps one:
// [g] is group g's.
std::vector<std::string> answered_in_each_group(const char *user) {
  std::vector<std::string> answered(nonce_inspection::group_count());
  size_t missing = answered.size();
  for (int tries = 0; missing != 0 && tries < 100000; ++tries) {
    std::string n = issue();
    uint32_t g = nonce_group_of(n.c_str());
    if (g < answered.size() && answered[g].empty()) {
      EXPECT_EQ(check_nonce(user, n.c_str(), 1), HTTP_AUTH_OK);
      answered[g] = n;
      --missing;
    }
  }
  EXPECT_EQ(missing, 0u);
  return answered;
}

std::array<unsigned char, nonce_key_size> store_key() {
  std::array<unsigned char, nonce_key_size> key{};
  nonce_inspection::key(key.data());
  return key;
}

// Computed by OpenSSL's one-shot HMAC, not by the library's code.
std::string expected_authenticator(uint32_t time, uint32_t microseconds, uint32_t serial) {
  unsigned char material[12];
  for (int i = 0; i < 4; ++i) {
    material[i] = static_cast<unsigned char>(time >> (8 * i));
    material[4 + i] = static_cast<unsigned char>(microseconds >> (8 * i));
    material[8 + i] = static_cast<unsigned char>(serial >> (8 * i));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), store_key().data(), nonce_key_size, material, sizeof material, mac, &length) == nullptr) {
    return {};
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 12; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 0xf];
  }
  return out;
}

// Resident pages of the store's groups, all of them.
size_t resident_pages() {
  auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t resident = 0;
  for (uint32_t number = 0; number < nonce_inspection::group_count(); ++number) {
    nonce_inspection::group_facts group{};
    if (!nonce_inspection::group(number, &group)) {
      return SIZE_MAX;
    }
    size_t pages = (group.memory_size + page - 1) / page;
    std::vector<unsigned char> map(pages);
    if (mincore(const_cast<void *>(group.memory), group.memory_size, map.data()) != 0) {
      return SIZE_MAX;
    }
    for (unsigned char m : map) {
      resident += m & 1;
    }
  }
  return resident;
}

// The store of this process; NonceStore below runs the rules of the store
// against the shared one too.
class NonceCache : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::set_clock(1000);
    if (shared_ && !test_support::robust_locks_available()) {
      GTEST_SKIP() << "no robust process-shared locks on this system";
    }
    if (shared_) {
      ASSERT_EQ(nonce_cache_share(nonce_cache_limit_setting), HTTP_AUTH_OK);
    }
    ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
    ASSERT_EQ(nonce_cache_is_shared(), shared_);
  }
  void TearDown() override {
    nonce_cache_free();
    nonce_cache_unshare();
    nonce_cache_limit_setting = nonce_cache_default_limit;
    test_support::reset_clock();
  }

  void restart_with_limit(uint32_t limit) {
    nonce_cache_free();
    nonce_cache_limit_setting = limit;
    if (shared_) {
      nonce_cache_unshare();
      ASSERT_EQ(nonce_cache_share(limit), HTTP_AUTH_OK);
    }
    ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
    ASSERT_EQ(nonce_inspection::limit(), limit);
  }

  bool shared_ = false;
};

// Parameter: whether the store is the shared one.
class NonceStore : public NonceCache, public ::testing::WithParamInterface<bool> {
 protected:
  NonceStore() { shared_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Stores, NonceStore, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Shared" : "PerProcess");
                         });

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST_P(NonceStore, TextFormatAndAuthenticator) {
  test_support::set_clock(0x1a2b3c);
  std::string first = issue();
  std::string second = issue();
  EXPECT_NE(first, second);
  uint32_t serials[2] = {};
  int k = 0;
  for (const std::string &n : {first, second}) {
    ASSERT_EQ(n.size(), nonce_text_length);
    EXPECT_EQ(n.substr(0, 8), "001a2b3c");
    EXPECT_EQ(n[8], 'Y');
    for (int i = 9; i < 15; ++i) {
      EXPECT_TRUE(n[i] >= '0' && n[i] <= '9') << n;
    }
    for (int i = 15; i < 47; ++i) {
      EXPECT_TRUE(is_lower_hex(n[i])) << n;
    }
    EXPECT_EQ(std::strtol(n.c_str(), nullptr, 16), 0x1a2b3c);
    uint32_t microseconds = static_cast<uint32_t>(std::stoul(n.substr(9, 6)));
    uint32_t serial = static_cast<uint32_t>(std::stoul(n.substr(39, 8), nullptr, 16));
    EXPECT_EQ(n.substr(15, 24), expected_authenticator(0x1a2b3c, microseconds, serial)) << n;
    serials[k++] = serial;
  }
  EXPECT_EQ(serials[1], serials[0] + 1);
}

TEST_F(NonceCache, EachStartMakesANewKey) {
  unsigned char before[nonce_key_size];
  std::memcpy(before, store_key().data(), sizeof before);
  EXPECT_NE(std::memcmp(before, std::string(nonce_key_size, '\0').data(), nonce_key_size), 0);
  nonce_cache_free();
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_NE(std::memcmp(before, store_key().data(), sizeof before), 0);
}

TEST_P(NonceStore, LifetimeByPopulation) {
  const struct {
    uint32_t count;
    unsigned int lifetime;
  } rows[] = {{0, 120},  {100, 120}, {101, 60},  {300, 60}, {301, 30},
              {600, 30}, {601, 15},  {1200, 15}, {1201, 7}, {100000, 7}};
  for (const auto &row : rows) {
    nonce_inspection::set_population(row.count);
    EXPECT_EQ(nonce_lifetime(), row.lifetime) << row.count;
  }
  nonce_inspection::set_population(0);
}

TEST_P(NonceStore, NonceCounts) {
  struct Step {
    uint32_t nc;
    int result;
  };
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"in and out of order",
       {{1, HTTP_AUTH_OK},
        {1, HTTP_AUTH_BAD_NONCE},
        {2, HTTP_AUTH_OK},
        {5, HTTP_AUTH_OK},
        {3, HTTP_AUTH_OK},
        {3, HTTP_AUTH_BAD_NONCE},
        {130, HTTP_AUTH_OK},
        {2, HTTP_AUTH_STALE_NONCE},
        {4, HTTP_AUTH_OK},
        {4, HTTP_AUTH_BAD_NONCE},
        {5, HTTP_AUTH_BAD_NONCE},
        {0, HTTP_AUTH_OK},
        {0, HTTP_AUTH_OK}}},
      {"the window's edges",
       {{200, HTTP_AUTH_OK},
        {73, HTTP_AUTH_OK},
        {72, HTTP_AUTH_STALE_NONCE},
        {73, HTTP_AUTH_BAD_NONCE},
        {136, HTTP_AUTH_OK},
        {137, HTTP_AUTH_OK},
        {136, HTTP_AUTH_BAD_NONCE},
        {264, HTTP_AUTH_OK},
        {137, HTTP_AUTH_BAD_NONCE},
        {136, HTTP_AUTH_STALE_NONCE},
        {200, HTTP_AUTH_BAD_NONCE},
        {1000, HTTP_AUTH_OK},
        {999, HTTP_AUTH_OK},
        {264, HTTP_AUTH_STALE_NONCE},
        {873, HTTP_AUTH_OK},
        {872, HTTP_AUTH_STALE_NONCE},
        {1000, HTTP_AUTH_BAD_NONCE},
        {999, HTTP_AUTH_BAD_NONCE}}},
      {"a first count above one", {{7, HTTP_AUTH_OK}, {1, HTTP_AUTH_OK}, {7, HTTP_AUTH_BAD_NONCE}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = issue();
    for (const Step &s : c.steps) {
      EXPECT_EQ(check_nonce("alice", n.c_str(), s.nc), s.result) << s.nc;
    }
  }
}

TEST_P(NonceStore, UserBinding) {
  struct Use {
    std::string user;
    uint32_t nc;
    int result;
  };
  const std::string long_name = std::string(64, 'a') + "XYZ";
  const struct {
    const char *name;
    std::vector<Use> uses;
  } cases[] = {
      {"bound to the first user",
       {{"alice", 0, 0}, {"bob", 0, -193}, {"bob", 1, -193}, {"alice", 0, 0}, {"alice", 2, 0}}},
      {"an empty user leaves it unbound", {{"", 0, 0}, {"", 1, 0}, {"bob", 2, 0}, {"alice", 3, -193}, {"", 4, -193}}},
      {"another user spends none of the owner's counts",
       {{"alice", 1, 0}, {"bob", 7, -193}, {"alice", 7, 0}, {"bob", 8, -193}, {"alice", 8, 0}, {"alice", 7, -193}}},
      {"64 characters decide",
       {{long_name, 0, 0},
        {std::string(64, 'a') + "Q", 0, 0},
        {std::string(64, 'a'), 1, 0},
        {std::string(63, 'a'), 2, -193}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = issue();
    for (const Use &u : c.uses) {
      EXPECT_EQ(check_nonce(u.user.c_str(), n.c_str(), u.nc), u.result) << u.user << " nc " << u.nc;
    }
  }
}

std::string with_char(std::string text, size_t at, char c) {
  text[at] = c;
  return text;
}

// Any other digit in that place.
std::string altered(std::string text, size_t at) {
  text[at] = text[at] == '0' ? '1' : '0';
  return text;
}

// A caller reads the clock before it takes the locks: by the time it
// expires, another thread may have remembered a nonce of a later second,
// which is young, not more than a lifetime old.
TEST_P(NonceStore, ANonceNewerThanTheExpirysClockStays) {
  test_support::set_clock(1010);
  std::string n = issue();
  ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
  nonce_inspection::expire_as_of(1009);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 2), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_cache_population(), 1u);
}

TEST_P(NonceStore, Verdicts) {
  // The key was made at 1000.
  test_support::set_clock(1005);
  std::string answered_late = issue();
  test_support::set_clock(1010);
  std::string young = issue();
  std::string other_time = young;
  other_time.replace(0, 8, "000003f1");  // 1009: still fresh, after the key
  struct Row {
    const char *name;
    long now;
    std::string nonce;
    int result;
  };
  const Row rows[] = {
      {"issued here", 1010, young, HTTP_AUTH_OK},
      {"answered first at the end of its lifetime", 1125, answered_late, HTTP_AUTH_OK},
      {"one second older is stale", 1126, answered_late, HTTP_AUTH_STALE_NONCE},
      {"time in the future", 1010, nonce_at(1011), HTTP_AUTH_STALE_NONCE},
      {"nine hexadecimal digits", 1010, "0" + nonce_at(1000).substr(0, 46), HTTP_AUTH_BAD_NONCE},
      {"non-hexadecimal among the eight", 1010, "000003gzY" + young.substr(9), HTTP_AUTH_BAD_NONCE},
      {"too short", 1010, "3f2", HTTP_AUTH_BAD_NONCE},
      {"empty", 1010, "", HTTP_AUTH_BAD_NONCE},
      {"issue time changed", 1010, other_time, HTTP_AUTH_BAD_NONCE},
      {"a digit of the microseconds changed", 1010, altered(young, 12), HTTP_AUTH_BAD_NONCE},
      {"first digit of the authenticator changed", 1010, altered(young, 15), HTTP_AUTH_BAD_NONCE},
      {"a middle digit of the authenticator changed", 1010, altered(young, 30), HTTP_AUTH_BAD_NONCE},
      {"last digit of the authenticator changed", 1010, altered(young, 38), HTTP_AUTH_BAD_NONCE},
      {"a digit of the counter changed", 1010, altered(young, 46), HTTP_AUTH_BAD_NONCE},
      {"the authenticator in capitals", 1010, with_char(young, 15, young[15] >= 'a' ? young[15] - 32 : 'A'),
       HTTP_AUTH_BAD_NONCE},
      {"no Y", 1010, with_char(young, 8, 'X'), HTTP_AUTH_BAD_NONCE},
      {"the text with more after it", 1010, young + "0", HTTP_AUTH_BAD_NONCE},
      {"never issued, after the key", 1010, nonce_at(1005), HTTP_AUTH_BAD_NONCE},
      {"never issued, in the key's second", 1010, nonce_at(1000), HTTP_AUTH_STALE_NONCE},
      {"never issued, before the key", 1010, nonce_at(999), HTTP_AUTH_STALE_NONCE},
      {"issued here, again", 1010, young, HTTP_AUTH_OK},
  };
  for (const Row &row : rows) {
    test_support::set_clock(row.now);
    EXPECT_EQ(check_nonce("", row.nonce.c_str(), 0), row.result) << row.name << ": " << row.nonce;
  }
}

// After a restart of the server (a new key), a browser's nonce of the
// earlier run is stale: it retries without asking for the password again.
TEST_F(NonceCache, NonceOfAnEarlierKeyIsStale) {
  test_support::set_clock(1010);
  std::string earlier = issue();
  std::string answered = issue();
  ASSERT_EQ(check_nonce("alice", answered.c_str(), 1), HTTP_AUTH_OK);
  nonce_cache_free();
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);  // in the same second
  test_support::set_clock(1020);
  EXPECT_EQ(check_nonce("alice", earlier.c_str(), 1), HTTP_AUTH_STALE_NONCE);
  EXPECT_EQ(check_nonce("alice", answered.c_str(), 2), HTTP_AUTH_STALE_NONCE);
  std::string now = issue();
  EXPECT_EQ(check_nonce("alice", now.c_str(), 1), HTTP_AUTH_OK);

  // Without a running store nothing is accepted, and the client is told to
  // retry.
  nonce_cache_free();
  std::string unkeyed = issue();
  EXPECT_EQ(unkeyed.size(), nonce_text_length);
  EXPECT_EQ(check_nonce("alice", unkeyed.c_str(), 1), HTTP_AUTH_STALE_NONCE);
  EXPECT_EQ(check_nonce("alice", now.c_str(), 2), HTTP_AUTH_STALE_NONCE);
}

// A host that starts the server and then forks: each child makes a key of
// its own, so that a request answered in one process cannot be replayed in
// another whose store never saw it.
TEST_F(NonceCache, AForkedChildMakesAKeyOfItsOwn) {
  test_support::set_clock(1010);
  ASSERT_GT(nonce_inspection::group_count(), 1u);
  std::string answered = issue();
  ASSERT_EQ(check_nonce("alice", answered.c_str(), 1), HTTP_AUTH_OK);
  std::string unanswered = issue();
  // Every group forgets the parent's nonces in the child, not only the one
  // of the first answer.
  const std::vector<std::string> in_each_group = answered_in_each_group("carol");
  unsigned char parent_key[nonce_key_size];
  std::memcpy(parent_key, store_key().data(), sizeof parent_key);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_support::set_clock(1011);
    int code = 0;
    if (check_nonce("alice", answered.c_str(), 1) != HTTP_AUTH_STALE_NONCE) {
      code = 1;  // the replay of the parent's request
    } else if (std::memcmp(parent_key, store_key().data(), sizeof parent_key) == 0) {
      code = 2;
    } else if (check_nonce("alice", unanswered.c_str(), 1) != HTTP_AUTH_STALE_NONCE) {
      code = 3;
    } else if (nonce_cache_population() != 0) {
      code = 4;
    } else {
      std::string mine = issue();
      if (check_nonce("alice", mine.c_str(), 1) != HTTP_AUTH_OK || check_nonce("alice", mine.c_str(), 1) != -193) {
        code = 5;
      }
    }
    for (const std::string &n : in_each_group) {
      if (code == 0 && check_nonce("carol", n.c_str(), 1) != HTTP_AUTH_STALE_NONCE) {
        code = 6;
      }
    }
    // The child's own nonces, in every group, are remembered as usual.
    for (const std::string &n : answered_in_each_group("dave")) {
      if (code == 0 && check_nonce("dave", n.c_str(), 1) != HTTP_AUTH_BAD_NONCE) {
        code = 7;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent keeps its own.
  EXPECT_EQ(check_nonce("alice", answered.c_str(), 2), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", unanswered.c_str(), 1), HTTP_AUTH_OK);
  for (const std::string &n : in_each_group) {
    EXPECT_EQ(check_nonce("carol", n.c_str(), 1), HTTP_AUTH_BAD_NONCE) << "a replay in the parent";
    EXPECT_EQ(check_nonce("carol", n.c_str(), 2), HTTP_AUTH_OK);
  }
}

TEST_P(NonceStore, AFloodOfChallengesStoresNothing) {
  std::string last;
  for (int i = 0; i < 100000; ++i) {
    std::string n = issue();
    ASSERT_NE(n, last);
    last = n;
  }
  EXPECT_EQ(nonce_cache_population(), 0u);
  for (const nonce_inspection::group_facts &group : groups()) {
    EXPECT_EQ(group.touched, 0u);
  }
  EXPECT_EQ(nonce_lifetime(), 120u);
  EXPECT_EQ(check_nonce("alice", last.c_str(), 1), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_cache_population(), 1u);
}

// At the limit the oldest answered nonce gives way. Its holder is told to
// retry (stale), however many nonces share its second, and none of its
// counts is accepted again.
TEST_P(NonceStore, Limit) {
  constexpr uint32_t limit = 16;
  restart_with_limit(limit);
  std::string never_answered = issue();
  std::vector<std::string> n;
  for (uint32_t i = 0; i < limit + 4; ++i) {
    n.push_back(issue());  // all in one second
  }
  for (uint32_t i = 0; i < limit; ++i) {
    ASSERT_EQ(check_nonce("alice", n[i].c_str(), 1), HTTP_AUTH_OK) << i;
  }
  EXPECT_EQ(nonce_cache_population(), limit);
  struct Step {
    const char *name;
    size_t nonce;  // into n; SIZE_MAX for never_answered
    uint32_t nc;
    int result;
  };
  const Step steps[] = {
      {"a new answer at the limit", limit, 1, HTTP_AUTH_OK},
      {"the oldest was dropped", 0, 2, HTTP_AUTH_STALE_NONCE},
      {"its used count is not taken again", 0, 1, HTTP_AUTH_STALE_NONCE},
      {"nor without a count", 0, 0, HTTP_AUTH_STALE_NONCE},
      {"older than a dropped one and never answered", SIZE_MAX, 1, HTTP_AUTH_STALE_NONCE},
      {"the next oldest stays", 1, 2, HTTP_AUTH_OK},
      {"the newest goes on", limit, 2, HTTP_AUTH_OK},
      {"its replay is refused", limit, 2, HTTP_AUTH_BAD_NONCE},
      {"a nonce issued after the dropped one is answered", limit + 1, 1, HTTP_AUTH_OK},
      {"which drops the next oldest", 1, 3, HTTP_AUTH_STALE_NONCE},
      {"and the one after stays", 2, 2, HTTP_AUTH_OK},
  };
  for (const Step &s : steps) {
    const std::string &text = s.nonce == SIZE_MAX ? never_answered : n[s.nonce];
    EXPECT_EQ(check_nonce("alice", text.c_str(), s.nc), s.result) << s.name;
    EXPECT_LE(nonce_cache_population(), limit) << s.name;
  }
  // Many more than the limit: the population stays at it.
  for (int i = 0; i < 200; ++i) {
    std::string fresh = issue();
    ASSERT_EQ(check_nonce("bob", fresh.c_str(), 1), HTTP_AUTH_OK) << i;
    ASSERT_EQ(nonce_cache_population(), limit);
  }
  EXPECT_EQ(check_nonce("alice", n[limit + 1].c_str(), 2), HTTP_AUTH_STALE_NONCE);
}

// With several groups the limit is each group's own.
TEST_F(NonceCache, AGroupAtItsLimit) {
  restart_with_limit(2 * nonce_group_min_entries);
  test_support::expect_a_full_group_to_give_way_within_itself();
}

TEST_P(NonceStore, ExpiryFollowsTheLifetimeOfTheMoment) {
  // 150 answered nonces give a lifetime of 60: at age 61 they go, though
  // they would be fresh on a quiet server.
  std::vector<std::string> n;
  for (int i = 0; i < 150; ++i) {
    n.push_back(issue());
    ASSERT_EQ(check_nonce("alice", n.back().c_str(), 1), HTTP_AUTH_OK);
  }
  EXPECT_EQ(nonce_lifetime(), 60u);
  test_support::set_clock(1061);
  std::string fresh = issue();
  EXPECT_EQ(nonce_cache_population(), 0u);
  EXPECT_EQ(nonce_lifetime(), 120u);
  // Fresh again by the quiet server's lifetime, but dropped: stale, and its
  // count is not taken again.
  EXPECT_EQ(check_nonce("alice", n[0].c_str(), 1), HTTP_AUTH_STALE_NONCE);
  EXPECT_EQ(check_nonce("alice", fresh.c_str(), 1), HTTP_AUTH_OK);
}

// The memory that a burst of answered nonces took is given back when they
// expire, on the next request of any kind (nonce_cache_tidy is what the
// request entry runs).
TEST_F(NonceCache, MemoryComesBackAfterABurst) {
  size_t idle = resident_pages();
  ASSERT_NE(idle, SIZE_MAX);
  constexpr int burst = 12000;
  for (int i = 0; i < burst; ++i) {
    std::string n = issue();
    ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t burst_pages = burst * nonce_inspection::entry_size() / page;
  EXPECT_GE(resident_pages(), idle + burst_pages);

  // All of them expired: one request empties the store.
  test_support::set_clock(1008);
  nonce_cache_tidy();
  EXPECT_EQ(nonce_cache_population(), 0u);
  EXPECT_LE(resident_pages(), idle + 2);

  // Some still in use: the pages around them come back.
  for (int i = 0; i < burst; ++i) {
    std::string n = issue();
    ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
  }
  test_support::set_clock(1012);
  std::vector<std::string> kept;
  for (int i = 0; i < 100; ++i) {
    kept.push_back(issue());
    ASSERT_EQ(check_nonce("bob", kept.back().c_str(), 1), HTTP_AUTH_OK);
  }
  test_support::set_clock(1016);
  for (int request = 0; request < 4; ++request) {
    nonce_cache_tidy();
  }
  EXPECT_EQ(nonce_cache_population(), 100u);
  // Each group keeps its index and the pages of its own live entries, their
  // run's two ends perhaps on pages of their own.
  size_t kept_pages = 0;
  for (uint32_t number = 0; number < nonce_inspection::group_count(); ++number) {
    nonce_inspection::group_facts group{};
    ASSERT_TRUE(nonce_inspection::group(number, &group));
    kept_pages += (group.index_size * sizeof(uint32_t) + page - 1) / page +
                  group.count * nonce_inspection::entry_size() / page + 2;
  }
  EXPECT_LE(resident_pages(), idle + kept_pages);
  for (const std::string &k : kept) {
    EXPECT_EQ(check_nonce("bob", k.c_str(), 2), HTTP_AUTH_OK);
  }
}

// No memory for the store at its start: the server does not run, says why,
// and retries every client; with memory again it starts as usual.
TEST_F(NonceCache, NoMemoryForTheStore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own reservations need the address space";
#else
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  long pages = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
  std::fclose(statm);
  const size_t room = 32u << 20;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  nonce_cache_free();
  nonce_cache_limit_setting = nonce_cache_max_limit;  // more than the room
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // An emulator may leave the limit to the host.
  void *probe = mmap(nullptr, 4 * room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe != MAP_FAILED) {
    munmap(probe, 4 * room);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    GTEST_SKIP() << "the address-space limit is not enforced here";
  }
  int status = 0;
  std::vector<std::string> lines;
  {
    test_support::LogCapture log;
    status = nonce_cache_init();
    lines = log.lines();
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(status, HTTP_AUTH_FATAL);
  EXPECT_FALSE(nonce_cache_ready());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Could not initialize HTTP Authentication lib. Allocation error: Cannot allocate memory"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Could not properly initialize HTTP Authentication internal data."), std::string::npos)
      << lines[1];
  std::string n = issue();
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_STALE_NONCE);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_inspection::limit(), nonce_cache_max_limit);
  n = issue();
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
#endif
}

TEST_F(NonceCache, LimitValues) {
  const struct {
    const char *value;
    uint32_t limit;
  } rows[] = {{"16384", 16384}, {"16", 16}, {"1048576", 1048576},        {"15", 0},   {"1048577", 0}, {"0", 0}, {"", 0},
              {"12a", 0},       {"-20", 0}, {"99999999999999999999", 0}, {"0064", 64}};
  for (const auto &row : rows) {
    EXPECT_EQ(parse_nonce_cache_limit(row.value), row.limit) << row.value;
  }
}

TEST_F(NonceCache, FreeAndInitAgain) {
  ASSERT_GT(nonce_inspection::group_count(), 1u);
  std::vector<std::string> answered = answered_in_each_group("alice");
  nonce_cache_free();
  EXPECT_FALSE(nonce_cache_ready());
  for (const nonce_inspection::group_facts &group : groups()) {
    EXPECT_EQ(group.memory, nullptr);
    EXPECT_EQ(group.count, 0u);
  }
  EXPECT_EQ(nonce_cache_population(), 0u);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_TRUE(nonce_cache_ready());
  EXPECT_EQ(nonce_cache_population(), 0u);
  for (const nonce_inspection::group_facts &group : groups()) {
    EXPECT_NE(group.memory, nullptr);
    EXPECT_EQ(group.head, 0u);
    EXPECT_FALSE(group.any_dropped);
  }
  for (const std::string &n : answered) {
    EXPECT_EQ(check_nonce("alice", n.c_str(), 2), HTTP_AUTH_STALE_NONCE);
  }
}

// Threads issuing and checking at once, while the lifetime (read without the
// lock) follows the population: every thread's own nonces stay its own.
TEST(NonceCacheConcurrency, IssueAndCheck) {
  test_support::set_clock(1000);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  constexpr int thread_count = 4;
  constexpr int rounds = 3000;
  std::vector<int> failures(thread_count, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([t, &failures] {
      std::string user = "user" + std::to_string(t);
      std::vector<std::string> mine;
      for (int r = 0; r < rounds; ++r) {
        mine.push_back(issue());
        const std::string &n = mine[static_cast<size_t>(r) / 2];
        uint32_t nc = static_cast<uint32_t>(r % 2 == 0 ? 1 : 2);
        if (check_nonce(user.c_str(), n.c_str(), nc) != HTTP_AUTH_OK) {
          ++failures[static_cast<size_t>(t)];
        }
        if (check_nonce("intruder", n.c_str(), 0) != HTTP_AUTH_BAD_NONCE) {
          ++failures[static_cast<size_t>(t)];
        }
        // Read without the lock while the others change the count: the
        // ThreadSanitizer run watches this, and the tidy test too.
        (void)nonce_lifetime();
        nonce_cache_tidy();
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < thread_count; ++t) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
  }
  // Only the answered nonces are remembered: half of those issued.
  EXPECT_EQ(nonce_cache_population(), static_cast<uint32_t>(thread_count * rounds / 2));
  EXPECT_EQ(nonce_lifetime(), 7u);
  nonce_cache_free();
  test_support::reset_clock();
}

// Threads answering one nonce with the same counts at once, as a replayed
// request races the original: each count is taken by exactly one of them,
// and the nonce stays bound to its first user.
TEST(NonceCacheConcurrency, EachCountIsTakenOnceWhenThreadsRace) {
  test_support::set_clock(1000);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  const std::string n = issue();
  ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
  constexpr int thread_count = 8;
  constexpr uint32_t counts = 2000;
  std::atomic<int> taken{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      for (uint32_t nc = 2; nc < 2 + counts; ++nc) {
        const int status = check_nonce("alice", n.c_str(), nc);
        // A count taken already is a replay; one that fell out of the
        // window meanwhile is too old to judge.
        if (status == HTTP_AUTH_OK) {
          ++taken;
        } else if (status != HTTP_AUTH_BAD_NONCE && status != HTTP_AUTH_STALE_NONCE) {
          ++wrong;
        }
        if (check_nonce("mallory", n.c_str(), nc + counts) != HTTP_AUTH_BAD_NONCE) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(taken.load(), static_cast<int>(counts));
  EXPECT_EQ(wrong.load(), 0);
  nonce_cache_free();
  test_support::reset_clock();
}

// Threads racing on nonces of different groups of the store, each group
// under a lock of its own: every count of every nonce is taken by exactly
// one of them, and no group's change leaks into another's.
TEST(NonceCacheConcurrency, CountsInDifferentGroupsAreEachTakenOnce) {
  test_support::set_clock(1000);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  ASSERT_GT(nonce_inspection::group_count(), 1u);
  const std::vector<std::string> nonces = answered_in_each_group("alice");
  constexpr int thread_count = 8;
  constexpr uint32_t counts = 300;
  std::vector<std::atomic<int>> taken(nonces.size() * counts);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at another group, so that the threads hold
      // different groups' locks at once as well as the same one.
      for (uint32_t nc = 2; nc < 2 + counts; ++nc) {
        for (size_t k = 0; k < nonces.size(); ++k) {
          size_t g = (k + static_cast<size_t>(t) * nonces.size() / thread_count) % nonces.size();
          const int status = check_nonce("alice", nonces[g].c_str(), nc);
          // Taken already (a replay), or out of the window meanwhile.
          if (status == HTTP_AUTH_OK) {
            ++taken[g * counts + (nc - 2)];
          } else if (status != HTTP_AUTH_BAD_NONCE && status != HTTP_AUTH_STALE_NONCE) {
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
  for (size_t g = 0; g < nonces.size(); ++g) {
    for (uint32_t c = 0; c < counts; ++c) {
      EXPECT_EQ(taken[g * counts + c].load(), 1) << "group " << g << " nc " << c + 2;
    }
  }
  EXPECT_EQ(nonce_cache_population(), static_cast<uint32_t>(nonces.size()));
  for (uint32_t number = 0; number < nonce_inspection::group_count(); ++number) {
    nonce_inspection::entry_facts e{};
    ASSERT_TRUE(nonce_inspection::entry(number, 0, &e)) << number;
    EXPECT_EQ(e.highest_nc, 1 + counts) << number;
  }
  nonce_cache_free();
  test_support::reset_clock();
}

// Threads checking their nonces without the library lock while the store
// starts again with limits of one group and of many: a check that reached a
// group of the store's earlier start finds the key changed and goes the
// long way, so every verdict on a thread's own nonce is an acceptance or a
// retry, and no check touches memory of an earlier start.
TEST(NonceCacheConcurrency, ChecksWhileTheStoreStartsAgainWithOtherLimits) {
  test_support::set_clock(1000);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  constexpr int thread_count = 6;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      std::string n = issue();
      uint32_t nc = 0;
      while (!done.load()) {
        const int status = check_nonce("alice", n.c_str(), ++nc);
        if (status == HTTP_AUTH_OK) {
          ++accepted;
        } else if (status == HTTP_AUTH_STALE_NONCE) {
          n = issue();
          nc = 0;
        } else {
          ++wrong;
        }
        (void)nonce_lifetime();
        nonce_cache_tidy();
      }
    });
  }
  const uint32_t limits[] = {nonce_cache_min_limit, nonce_cache_default_limit, 2 * nonce_group_min_entries};
  for (int start = 0; start < 60; ++start) {
    nonce_cache_free();
    nonce_cache_limit_setting = limits[start % 3];
    if (nonce_cache_init() != HTTP_AUTH_OK) {
      ADD_FAILURE() << "start " << start;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  nonce_cache_free();
  nonce_cache_limit_setting = nonce_cache_default_limit;
  test_support::reset_clock();
}

// ---- The store against a plain model --------------------------------------

// The answered nonces as lists, one per group of the store, in the order
// of their first answer, with the verdicts computed the plain way; driven
// by the same operations as the library. Which group keeps a nonce is the
// store's keyed choice, taken from it; each group's limit too.
class ReferenceStore {
 public:
  struct Entry {
    size_t order = 0;  // place in the order of issue
    uint32_t issue_time = 0;
    uint32_t highest_nc = 0;
    std::vector<bool> used = std::vector<bool>(nonce_count_window);  // [k]: highest - k
    std::string nonce;
    std::string user;
  };
  struct Group {
    std::deque<Entry> entries;
    size_t limit = 0;
    bool any_dropped = false;
    size_t dropped_up_to = 0;
  };

  ReferenceStore(std::vector<size_t> limits, long key_time) : key_time_(key_time) {
    for (size_t limit : limits) {
      groups.push_back(Group{{}, limit, false, 0});
    }
  }

  size_t size() const {
    size_t n = 0;
    for (const Group &g : groups) {
      n += g.entries.size();
    }
    return n;
  }

  const Entry &at(size_t k) const {
    for (const Group &g : groups) {
      if (k < g.entries.size()) {
        return g.entries[k];
      }
      k -= g.entries.size();
    }
    std::abort();
  }

  unsigned int lifetime() const {
    size_t n = size();
    return n > 1200 ? 7 : n > 600 ? 15 : n > 300 ? 30 : n > 100 ? 60 : 120;
  }

  void expire(long now) {
    unsigned int life = lifetime();
    if (now < static_cast<long>(life)) {
      return;
    }
    for (Group &g : groups) {
      while (!g.entries.empty() && static_cast<uint32_t>(now) - g.entries.front().issue_time > life) {
        drop_front(g);
      }
    }
  }

  void issued(const std::string &nonce, long now) {
    expire(now);
    order_[nonce] = order_.size();
  }

  int check(const std::string &user, const std::string &nonce, uint32_t nc, long now) {
    char *end = nullptr;
    long issued_at = std::strtol(nonce.c_str(), &end, 16);
    if (end != nonce.c_str() + 8) {
      return HTTP_AUTH_BAD_NONCE;
    }
    long age = now - issued_at;
    if (age < 0 || age > static_cast<long>(lifetime())) {
      return HTTP_AUTH_STALE_NONCE;
    }
    expire(now);
    auto known = order_.find(nonce);
    if (known == order_.end()) {
      return issued_at <= key_time_ ? HTTP_AUTH_STALE_NONCE : HTTP_AUTH_BAD_NONCE;
    }
    Group &g = groups.at(nonce_group_of(nonce.c_str()));
    Entry *found = nullptr;
    for (Entry &e : g.entries) {
      if (e.nonce == nonce) {
        found = &e;
      }
    }
    if (found == nullptr) {
      if (g.any_dropped && known->second <= g.dropped_up_to) {
        return HTTP_AUTH_STALE_NONCE;
      }
      if (g.entries.size() == g.limit) {
        drop_front(g);
      }
      Entry e;
      e.order = known->second;
      e.issue_time = static_cast<uint32_t>(issued_at);
      e.nonce = nonce;
      g.entries.push_back(e);
      found = &g.entries.back();
    }
    // Another user's answer leaves the counts alone.
    if (!found->user.empty() && std::strncmp(found->user.c_str(), user.c_str(), 64) != 0) {
      return HTTP_AUTH_BAD_NONCE;
    }
    if (nc != 0) {
      if (nc > found->highest_nc) {
        uint32_t shift = nc - found->highest_nc;
        std::vector<bool> moved(nonce_count_window);
        for (uint32_t k = 0; k + shift < nonce_count_window; ++k) {
          moved[k + shift] = found->used[k];
        }
        moved[0] = true;
        found->used = moved;
        found->highest_nc = nc;
      } else if (found->highest_nc - nc >= nonce_count_window) {
        return HTTP_AUTH_STALE_NONCE;
      } else if (found->used[found->highest_nc - nc]) {
        return HTTP_AUTH_BAD_NONCE;
      } else {
        found->used[found->highest_nc - nc] = true;
      }
    }
    if (found->user.empty()) {
      found->user = user.substr(0, 64);
    }
    return HTTP_AUTH_OK;
  }

  std::vector<Group> groups;

 private:
  static void drop_front(Group &g) {
    g.dropped_up_to = g.any_dropped ? std::max(g.dropped_up_to, g.entries.front().order) : g.entries.front().order;
    g.any_dropped = true;
    g.entries.pop_front();
  }

  long key_time_;
  std::map<std::string, size_t> order_;
};

TEST_P(NonceStore, StoreAgreesWithAPlainModel) {
  const char *users[] = {"", "alice", "bob"};
  for (unsigned int seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    uint32_t limit = seed % 3 == 0 ? 16 : seed % 3 == 1 ? 200 : nonce_cache_default_limit;
    long now = 1000;
    test_support::set_clock(now);
    restart_with_limit(limit);
    const uint32_t group_count = nonce_inspection::group_count();
    std::vector<size_t> group_limits;
    for (uint32_t g = 0; g < group_count; ++g) {
      nonce_inspection::group_facts group{};
      ASSERT_TRUE(nonce_inspection::group(g, &group));
      group_limits.push_back(group.limit);
    }
    ReferenceStore reference(group_limits, now);
    std::vector<std::string> every_issued;
    std::mt19937 random_ops(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random_ops() % n); };

    for (int step = 0; step < 3000; ++step) {
      unsigned int op = static_cast<unsigned int>(pick(100));
      if (op < 3) {
        now += static_cast<long>(pick(140));  // may expire everything
      } else if (op < 15) {
        now += static_cast<long>(pick(4));
      } else if (op < 40) {
        size_t burst = pick(20) == 0 ? 50 + pick(500) : 1;
        test_support::set_clock(now);
        for (size_t i = 0; i < burst; ++i) {
          std::string n = issue();
          reference.issued(n, now);
          every_issued.push_back(n);
        }
      } else {
        std::string n;
        unsigned int kind = static_cast<unsigned int>(pick(10));
        if (kind < 4 && reference.size() != 0) {
          n = reference.at(pick(reference.size())).nonce;
        } else if (kind < 8 && !every_issued.empty()) {
          // Mostly recent ones, as clients answer soon.
          size_t back = pick(10) == 0 ? pick(every_issued.size()) : pick(std::min<size_t>(every_issued.size(), 40));
          n = every_issued[every_issued.size() - 1 - back];
        } else {
          char rest[48];
          std::snprintf(rest, sizeof rest, "Y%06zu%032zx", pick(1000000), pick(1u << 30));
          n = nonce_at(now - static_cast<long>(pick(130)), rest);
        }
        const char *user = users[pick(3)];
        uint32_t nc = pick(3) == 0 ? 0 : static_cast<uint32_t>(pick(4) == 0 ? pick(400) : pick(8));
        test_support::set_clock(now);
        int expected = reference.check(user, n, nc, now);
        ASSERT_EQ(check_nonce(user, n.c_str(), nc), expected) << "step " << step << " nonce " << n << " nc " << nc;
      }
      ASSERT_EQ(nonce_cache_population(), reference.size()) << "step " << step;
      if (step % 50 == 0) {
        for (uint32_t g = 0; g < group_count; ++g) {
          nonce_inspection::group_facts group{};
          ASSERT_TRUE(nonce_inspection::group(g, &group));
          const std::deque<ReferenceStore::Entry> &expected = reference.groups[g].entries;
          ASSERT_EQ(group.count, expected.size()) << "step " << step << " group " << g;
          for (size_t k = 0; k < expected.size(); ++k) {
            nonce_inspection::entry_facts e{};
            ASSERT_TRUE(nonce_inspection::entry(g, static_cast<uint32_t>(k), &e));
            ASSERT_EQ(e.issue_time, expected[k].issue_time) << "step " << step << " group " << g << " position " << k;
            ASSERT_EQ(e.highest_nc, expected[k].highest_nc) << "step " << step << " group " << g << " position " << k;
            ASSERT_EQ(std::string(e.user), expected[k].user) << "step " << step << " group " << g << " position " << k;
          }
        }
      }
    }
    // Every change the workload made, journalled in the shared store, wrote
    // one entry at most: the undo of a change puts back one.
    EXPECT_EQ(nonce_inspection::journal_rule_breaks(), 0u);
  }
}

}  // namespace
