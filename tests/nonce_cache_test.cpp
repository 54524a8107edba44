// The nonce ring: the nonce text, lifetimes, nonce counts, user binding,
// verdicts, growth and shrinking, and the lookup index against a plain
// walk of the ring.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/openssl_text.h"
#include "support/test_clock.h"

using namespace http_auth;

namespace {

constexpr char serial[] = "0123456789AB";

std::string issue() {
  char text[nonce_capacity];
  std::memset(text, 'z', sizeof text);
  issue_nonce(text);
  return text;
}

std::string nonce_at(long uptime, const char *rest =
                                      "Y123456"
                                      "0123456789abcdef0123456789abcdef") {
  char text[nonce_capacity + 16];
  std::snprintf(text, sizeof text, "%08lx%s", uptime, rest);
  return text;
}

std::vector<std::string> ring_texts() {
  std::vector<std::string> texts;
  uint32_t count = nonce_cache.count.load();
  for (uint32_t k = 0; k < count; ++k) {
    texts.emplace_back(nonce_cache.entries[(nonce_cache.head + k) % nonce_cache.capacity].nonce);
  }
  return texts;
}

// The substitute device service on a private bus: the serial number that
// goes into every nonce comes from it.
class NonceCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start_device_service("Acme", serial_));
    test_support::set_clock(1000);
    ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  }
  void TearDown() override {
    nonce_cache_free();
    test_support::reset_clock();
  }

  // Lays out a ring by hand: capacity entries, count of them remembered
  // from head, issued at the given uptime.
  void lay_out(uint32_t capacity, uint32_t head, uint32_t count, long issued) {
    nonce_cache_free();
    nonce_cache.entries = static_cast<nonce_entry *>(std::calloc(capacity, sizeof(nonce_entry)));
    ASSERT_NE(nonce_cache.entries, nullptr);
    nonce_cache.capacity = capacity;
    nonce_cache.head = head;
    nonce_cache.tail = (head + count) % capacity;
    nonce_cache.count.store(count);
    for (uint32_t k = 0; k < count; ++k) {
      nonce_entry &e = nonce_cache.entries[(head + k) % capacity];
      e.issue_time = static_cast<uint32_t>(issued);
      char rest[48];
      std::snprintf(rest, sizeof rest, "Y%06u%032x", k, k * 2654435761u);
      copy_bounded(e.nonce, nonce_at(issued, rest).c_str(), nonce_capacity);
    }
    nonce_cache.ready = true;
    ASSERT_TRUE(nonce_index_rebuild());
  }

  std::string serial_ = serial;
  test_support::PrivateBus bus_;
};

// Computed by OpenSSL, not by the library's own MD5.
std::string md5_text(const unsigned char *data, size_t size) {
  return test_support::md5_hex(std::string(reinterpret_cast<const char *>(data), size));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST_F(NonceCache, TextFormatAndDigestMaterial) {
  test_support::set_clock(0x1a2b3c);
  std::string first = issue();
  // The generator is seeded on the first issue; reseed it so that the
  // random part of the next nonce is known.
  srandom(4242);
  std::string text = issue();
  srandom(4242);
  uint32_t r = static_cast<uint32_t>(random());

  for (const std::string &n : {first, text}) {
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
  }
  unsigned char material[20] = {0x3c, 0x2b, 0x1a, 0x00};
  std::memcpy(material + 4, serial, 12);
  for (int i = 0; i < 4; ++i) {
    material[16 + i] = static_cast<unsigned char>(r >> (8 * i));
  }
  EXPECT_EQ(text.substr(15), md5_text(material, sizeof material));
}

class ShortSerial : public NonceCache {
 protected:
  void SetUp() override {
    serial_ = "SN7";
    NonceCache::SetUp();
  }
};

TEST_F(ShortSerial, MissingSerialBytesAreZero) {
  test_support::set_clock(77);
  (void)issue();
  srandom(99);
  std::string text = issue();
  srandom(99);
  uint32_t r = static_cast<uint32_t>(random());
  unsigned char material[20] = {77, 0, 0, 0, 'S', 'N', '7'};
  for (int i = 0; i < 4; ++i) {
    material[16 + i] = static_cast<unsigned char>(r >> (8 * i));
  }
  EXPECT_EQ(text.substr(15), md5_text(material, sizeof material));
}

TEST_F(NonceCache, LifetimeByPopulation) {
  const struct {
    uint32_t count;
    unsigned int lifetime;
  } rows[] = {{0, 120},  {100, 120}, {101, 60},  {300, 60}, {301, 30},
              {600, 30}, {601, 15},  {1200, 15}, {1201, 7}, {100000, 7}};
  for (const auto &row : rows) {
    nonce_cache.count.store(row.count);
    EXPECT_EQ(nonce_lifetime(), row.lifetime) << row.count;
  }
  nonce_cache.count.store(0);
}

TEST_F(NonceCache, NonceCountSequence) {
  std::string n = issue();
  const struct {
    uint32_t nc;
    int result;
  } steps[] = {
      {1, HTTP_AUTH_OK}, {1, HTTP_AUTH_BAD_NONCE}, {2, HTTP_AUTH_OK},   {5, HTTP_AUTH_OK},
      {3, HTTP_AUTH_OK}, {3, HTTP_AUTH_BAD_NONCE}, {130, HTTP_AUTH_OK}, {2, HTTP_AUTH_STALE_NONCE},
      {4, HTTP_AUTH_OK}, {4, HTTP_AUTH_BAD_NONCE}, {0, HTTP_AUTH_OK},   {0, HTTP_AUTH_OK},
  };
  for (const auto &s : steps) {
    EXPECT_EQ(check_nonce("alice", n.c_str(), s.nc), s.result) << s.nc;
  }
  const nonce_entry &e = nonce_cache.entries[nonce_cache.head];
  EXPECT_EQ(e.highest_nc, 130u);
  EXPECT_EQ(e.nc_slots[2], 130u);
}

TEST_F(NonceCache, UserBinding) {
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
      {"the count is spent even when the user is refused",
       {{"alice", 1, 0}, {"bob", 7, -193}, {"alice", 7, -193}, {"alice", 8, 0}}},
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

TEST_F(NonceCache, Verdicts) {
  test_support::set_clock(1000);
  std::string oldest = issue();  // at 1000
  test_support::set_clock(1010);
  std::string young = issue();  // at 1010
  struct Row {
    const char *name;
    long now;
    std::string nonce;
    int result;
  };
  const Row rows[] = {
      {"remembered", 1010, young, HTTP_AUTH_OK},
      {"age equal to the lifetime is fresh", 1120, oldest, HTTP_AUTH_OK},
      {"one second older is stale", 1121, oldest, HTTP_AUTH_STALE_NONCE},
      {"time in the future", 1010, nonce_at(1011), HTTP_AUTH_STALE_NONCE},
      {"nine hexadecimal digits", 1010, "0" + nonce_at(1000).substr(0, 46), HTTP_AUTH_BAD_NONCE},
      {"non-hexadecimal among the eight", 1010, "000003gzY" + young.substr(9), HTTP_AUTH_BAD_NONCE},
      {"too short", 1010, "3f2", HTTP_AUTH_BAD_NONCE},
      {"empty", 1010, "", HTTP_AUTH_BAD_NONCE},
      {"unknown, later than the oldest", 1010, nonce_at(1005), HTTP_AUTH_BAD_NONCE},
      {"unknown, same second as the oldest", 1010, nonce_at(1000), HTTP_AUTH_BAD_NONCE},
      {"unknown, earlier than the oldest", 1010, nonce_at(999), HTTP_AUTH_STALE_NONCE},
      {"a remembered text with more after it", 1010, young + "0", HTTP_AUTH_BAD_NONCE},
  };
  for (const Row &row : rows) {
    test_support::set_clock(row.now);
    EXPECT_EQ(check_nonce("", row.nonce.c_str(), 0), row.result) << row.name;
  }
}

TEST_F(NonceCache, EmptyRingTellsTheClientToRetry) {
  // A nonce from before a restart: nothing is remembered to compare with.
  EXPECT_EQ(check_nonce("alice", nonce_at(1000).c_str(), 1), HTTP_AUTH_STALE_NONCE);
  lay_out(10, 4, 0, 0);  // emptied by expiry, head moved on
  EXPECT_EQ(check_nonce("alice", nonce_at(1000).c_str(), 0), HTTP_AUTH_STALE_NONCE);
}

TEST_F(NonceCache, GrowthKeepsTheOrder) {
  const struct {
    uint32_t capacity, head, tail, count;
  } after[] = {{3, 0, 1, 1}, {3, 0, 2, 2}, {6, 0, 3, 3}, {6, 0, 4, 4}, {6, 0, 5, 5}, {10, 0, 6, 6}, {10, 0, 7, 7}};
  std::vector<std::string> issued;
  EXPECT_EQ(nonce_cache.capacity, 3u);
  for (const auto &a : after) {
    issued.push_back(issue());
    EXPECT_EQ(nonce_cache.capacity, a.capacity) << issued.size();
    EXPECT_EQ(nonce_cache.head, a.head) << issued.size();
    EXPECT_EQ(nonce_cache.tail, a.tail) << issued.size();
    EXPECT_EQ(nonce_cache.count.load(), a.count) << issued.size();
  }
  EXPECT_EQ(ring_texts(), issued);
}

TEST_F(NonceCache, GrowthOfARingThatWraps) {
  for (int i = 0; i < 5; ++i) {
    (void)issue();  // capacity 6, entries 0 to 4
  }
  test_support::set_clock(1121);
  std::vector<std::string> issued;
  for (int i = 0; i < 5; ++i) {
    issued.push_back(issue());  // the old five expire; 5, 0, 1, 2, 3
  }
  ASSERT_EQ(nonce_cache.capacity, 6u);
  ASSERT_EQ(nonce_cache.head, 5u);
  ASSERT_EQ(nonce_cache.tail, 4u);
  issued.push_back(issue());  // grows to 10: the part at the end moves up
  EXPECT_EQ(nonce_cache.capacity, 10u);
  EXPECT_EQ(nonce_cache.head, 9u);
  EXPECT_EQ(nonce_cache.tail, 5u);
  EXPECT_EQ(ring_texts(), issued);
  for (const std::string &n : issued) {
    EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK) << n;
  }
}

TEST_F(NonceCache, ShrinksARingThatABurstLeftMostlyEmpty) {
  lay_out(70, 5, 10, 1000);
  std::vector<std::string> kept = ring_texts();
  test_support::set_clock(1050);
  std::string n = issue();
  EXPECT_EQ(nonce_cache.capacity, 20u);
  EXPECT_EQ(nonce_cache.head, 0u);
  EXPECT_EQ(nonce_cache.tail, 11u);
  EXPECT_EQ(nonce_cache.count.load(), 11u);
  EXPECT_STREQ(nonce_cache.entries[10].nonce, n.c_str());
  kept.push_back(n);
  EXPECT_EQ(ring_texts(), kept);
  for (const std::string &k : kept) {
    EXPECT_EQ(check_nonce("", k.c_str(), 0), HTTP_AUTH_OK) << k;
  }
}

TEST_F(NonceCache, EmptyBigRingStartsOver) {
  const struct {
    const char *name;
    uint32_t count;
  } cases[] = {{"already empty", 0}, {"emptied by expiry", 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    lay_out(60, 7, c.count, 800);
    test_support::set_clock(1000);
    std::string n = issue();
    EXPECT_EQ(nonce_cache.capacity, 3u);
    EXPECT_EQ(nonce_cache.head, 0u);
    EXPECT_EQ(nonce_cache.tail, 1u);
    EXPECT_EQ(ring_texts(), std::vector<std::string>{n});
    EXPECT_TRUE(nonce_cache.ready);
  }
}

TEST_F(NonceCache, NoShrinkingWithinTheFirstLifetime) {
  test_support::set_clock(100);  // below the lifetime of 120
  lay_out(70, 5, 10, 100);
  (void)issue();
  EXPECT_EQ(nonce_cache.capacity, 70u);
  EXPECT_EQ(nonce_cache.count.load(), 11u);
  // Nor when the ring wraps, even past the first lifetime.
  test_support::set_clock(1000);
  lay_out(70, 65, 10, 1000);
  (void)issue();
  EXPECT_EQ(nonce_cache.capacity, 70u);
  EXPECT_EQ(nonce_cache.count.load(), 11u);
}

TEST_F(NonceCache, ExpiryFollowsTheLifetimeOfTheMoment) {
  // 150 entries give a lifetime of 60: entries of age 61 go, though they
  // would be fresh on a quiet server.
  lay_out(200, 0, 150, 1000);
  test_support::set_clock(1061);
  std::string n = issue();
  EXPECT_EQ(ring_texts(), std::vector<std::string>{n});
}

TEST_F(NonceCache, WithoutARingTheNonceIsStillGiven) {
  nonce_cache_free();
  std::string n = issue();
  EXPECT_EQ(n.size(), nonce_text_length);
  EXPECT_EQ(nonce_cache.entries, nullptr);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_STALE_NONCE);

  // A ring whose allocation failed while the server runs is made again on
  // the next issue.
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  std::free(nonce_cache.entries);
  nonce_cache.entries = nullptr;
  n = issue();
  ASSERT_NE(nonce_cache.entries, nullptr);
  EXPECT_EQ(nonce_cache.capacity, 3u);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
}

TEST_F(NonceCache, FreeAndInitAgain) {
  (void)issue();
  (void)issue();
  nonce_cache_free();
  EXPECT_FALSE(nonce_cache.ready);
  EXPECT_EQ(nonce_cache.entries, nullptr);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_TRUE(nonce_cache.ready);
  EXPECT_EQ(nonce_cache.capacity, 3u);
  EXPECT_EQ(nonce_cache.count.load(), 0u);
  EXPECT_EQ(nonce_cache.head, 0u);
  EXPECT_EQ(nonce_cache.tail, 0u);
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

TEST_F(NonceCache, RingThatCannotGrowDropsTheOldest) {
#ifdef UNDER_ASAN
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  (void)issue();  // the serial number is fetched before the child limits itself
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Big blocks from mmap, no free heap left to grow into, and a grown
    // ring larger than any malloc arena (64 MiB), so that the growth needs
    // new address space.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    const uint32_t capacity = 110000;
    lay_out(capacity, 0, capacity - 1, 1000);
    std::string oldest = ring_texts().front();
    std::string second = ring_texts()[1];
    test_support::LogCapture log;
    struct rlimit limit {};
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    limit.rlim_cur = limit.rlim_max = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (2 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      _exit(11);
    }
    std::string n = issue();
    if (!log.has("Failed to re-allocate nonce cache!")) {
      _exit(12);
    }
    if (nonce_cache.capacity != capacity || nonce_cache.count.load() != capacity - 1 || nonce_cache.head != 1) {
      _exit(13);
    }
    if (check_nonce("", n.c_str(), 0) != HTTP_AUTH_OK || check_nonce("", second.c_str(), 0) != HTTP_AUTH_OK) {
      _exit(14);
    }
    // Gone: not found, and as old as the oldest remembered.
    if (check_nonce("", oldest.c_str(), 0) != HTTP_AUTH_BAD_NONCE) {
      _exit(15);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Threads issuing and checking at once, while the lifetime (read without the
// lock) follows the population: every thread's own nonces stay its own. No
// device service here: GLib's own threads are not what this test watches,
// and the ThreadSanitizer run cannot see their synchronisation. The serial
// number is then empty.
TEST(NonceCacheConcurrency, IssueAndCheck) {
  std::string no_bus = "unix:path=" + std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                       "/http_auth_no_bus." + std::to_string(getpid());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
  test_support::set_clock(1000);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  {
    test_support::LogCapture log;
    (void)issue();  // the serial number is asked for once, before the threads
  }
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
        // ThreadSanitizer run watches this.
        (void)nonce_lifetime();
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < thread_count; ++t) {
    EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
  }
  EXPECT_EQ(nonce_cache.count.load(), static_cast<uint32_t>(thread_count * rounds + 1));
  EXPECT_EQ(nonce_lifetime(), 7u);
  nonce_cache_free();
}

// ---- The index against a plain walk of the ring ---------------------------

// The ring as a list walked from the oldest entry, with the verdicts
// computed the plain way; driven by the same operations as the library.
class ReferenceRing {
 public:
  struct Entry {
    uint32_t issue_time = 0;
    uint32_t highest_nc = 0;
    uint32_t nc_slots[nonce_count_slots] = {};
    std::string nonce;
    std::string user;
  };

  unsigned int lifetime() const {
    size_t n = entries.size();
    return n > 1200 ? 7 : n > 600 ? 15 : n > 300 ? 30 : n > 100 ? 60 : 120;
  }

  void issued(const std::string &nonce, long now) {
    unsigned int life = lifetime();
    if (now >= static_cast<long>(life)) {
      while (!entries.empty() && static_cast<uint32_t>(now) - entries.front().issue_time > life) {
        entries.pop_front();
      }
    }
    Entry e;
    e.issue_time = static_cast<uint32_t>(now);
    e.nonce = nonce;
    entries.push_back(e);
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
    if (entries.empty()) {
      return HTTP_AUTH_STALE_NONCE;
    }
    Entry *found = nullptr;
    for (Entry &e : entries) {
      if (std::strncmp(e.nonce.c_str(), nonce.c_str(), nonce_capacity) == 0) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) {
      return age > now - static_cast<long>(entries.front().issue_time) ? HTTP_AUTH_STALE_NONCE : HTTP_AUTH_BAD_NONCE;
    }
    if (nc != 0) {
      uint32_t &slot = found->nc_slots[nc % nonce_count_slots];
      if (nc > found->highest_nc) {
        slot = nc;
        found->highest_nc = nc;
      } else if (nc > slot) {
        slot = nc;
      } else if (nc == slot) {
        return HTTP_AUTH_BAD_NONCE;
      } else {
        return HTTP_AUTH_STALE_NONCE;
      }
    }
    if (!found->user.empty()) {
      return std::strncmp(found->user.c_str(), user.c_str(), 64) == 0 ? HTTP_AUTH_OK : HTTP_AUTH_BAD_NONCE;
    }
    found->user = user.substr(0, 64);
    return HTTP_AUTH_OK;
  }

  std::deque<Entry> entries;
};

TEST_F(NonceCache, IndexAgreesWithAWalkOfTheRing) {
  const char *users[] = {"", "alice", "bob"};
  for (unsigned int seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    nonce_cache_free();
    ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
    long now = 1000;
    test_support::set_clock(now);
    ReferenceRing reference;
    std::vector<std::string> every_issued;
    std::mt19937 random_ops(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random_ops() % n); };

    for (int step = 0; step < 3000; ++step) {
      unsigned int op = static_cast<unsigned int>(pick(100));
      if (op < 3) {
        now += static_cast<long>(pick(140));  // may expire everything
      } else if (op < 15) {
        now += static_cast<long>(pick(4));
      } else if (op < 45) {
        // Bursts now and then take the population past the lifetime steps.
        size_t burst = pick(20) == 0 ? 150 + pick(1200) : 1;
        test_support::set_clock(now);
        for (size_t i = 0; i < burst; ++i) {
          std::string n = issue();
          reference.issued(n, now);
          every_issued.push_back(n);
        }
      } else if (op < 47 && reference.entries.size() >= 2) {
        // Two remembered entries with the same text: the older must win.
        size_t i = pick(reference.entries.size());
        size_t j = pick(reference.entries.size());
        reference.entries[j].nonce = reference.entries[i].nonce;
        copy_bounded(nonce_cache.entries[(nonce_cache.head + j) % nonce_cache.capacity].nonce,
                     reference.entries[i].nonce.c_str(), nonce_capacity);
        ASSERT_TRUE(nonce_index_rebuild());
      } else {
        std::string n;
        unsigned int kind = static_cast<unsigned int>(pick(10));
        if (kind < 6 && !reference.entries.empty()) {
          n = reference.entries[pick(reference.entries.size())].nonce;
        } else if (kind < 8 && !every_issued.empty()) {
          n = every_issued[pick(every_issued.size())];
        } else {
          char rest[48];
          std::snprintf(rest, sizeof rest, "Y%06zu%032zx", pick(1000000), pick(1u << 30));
          n = nonce_at(now - static_cast<long>(pick(130)), rest);
        }
        const char *user = users[pick(3)];
        uint32_t nc = pick(3) == 0 ? 0 : static_cast<uint32_t>(pick(4) == 0 ? pick(400) : pick(8));
        test_support::set_clock(now);
        int expected = reference.check(user, n, nc, now);
        ASSERT_EQ(check_nonce(user, n.c_str(), nc), expected) << "step " << step << " nonce " << n;
      }
      ASSERT_EQ(nonce_cache.count.load(), reference.entries.size()) << "step " << step;
      if (step % 50 == 0) {
        std::vector<std::string> texts = ring_texts();
        ASSERT_EQ(texts.size(), reference.entries.size());
        for (size_t k = 0; k < texts.size(); ++k) {
          ASSERT_EQ(texts[k], reference.entries[k].nonce) << "step " << step << " position " << k;
        }
      }
    }
  }
}

}  // namespace
