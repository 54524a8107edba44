// The nonce store shared by processes forked from one host: a sibling's
// nonces are accepted and forged ones refused at every process, a count or
// a user binding holds across processes, and a process killed at any
// moment, also while it holds the store's lock, leaves the store usable and
// consistent for the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/internal.h"
#include "support/nonce_group_limit.h"
#include "support/robust_lock.h"
#include "support/test_clock.h"

using namespace http_auth;

namespace {

nonce_inspection::group_facts group_facts(uint32_t number) {
  nonce_inspection::group_facts facts{};
  EXPECT_TRUE(nonce_inspection::group(number, &facts));
  return facts;
}

std::array<unsigned char, nonce_key_size> store_key() {
  std::array<unsigned char, nonce_key_size> key{};
  nonce_inspection::key(key.data());
  return key;
}

std::string issue() {
  char text[nonce_capacity];
  issue_nonce(text);
  return text;
}

// The nonce with its last authenticator digit changed.
std::string forged(std::string nonce) {
  char &digit = nonce[38];
  digit = digit == '0' ? '1' : '0';
  return nonce;
}

// Memory that the test's processes share besides the store: the results a
// child reports.
template <typename T>
T *shared_block(size_t count) {
  void *p = mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<T *>(p);
}

// The exit status of a child running body; -1 when it did not end within
// 20 s (a wedged lock), and then it is killed.
template <typename Body>
int in_child(Body body) {
  pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  if (child < 0) {
    return -1;
  }
  int status = 0;
  for (int waited = 0; waited < 2000; ++waited) {
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

class NonceShare : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::robust_locks_available()) {
      GTEST_SKIP() << "no robust process-shared locks on this system";
    }
    test_support::set_clock(1000);
    ASSERT_EQ(nonce_cache_share(limit_), HTTP_AUTH_OK);
    ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
    ASSERT_TRUE(nonce_cache_is_shared());
  }
  void TearDown() override {
    nonce_change_hook = nullptr;
    nonce_cache_free();
    nonce_cache_unshare();
    test_support::reset_clock();
  }

  uint32_t limit_ = nonce_cache_default_limit;
};

TEST_F(NonceShare, SiblingsUseOneStore) {
  test_support::set_clock(1001);  // after the key's second
  std::string n = issue();
  EXPECT_EQ(in_child([&] { return check_nonce("alice", n.c_str(), 1) == HTTP_AUTH_OK ? 0 : 1; }), 0);
  // Used at the sibling, bound there to alice.
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(check_nonce("bob", n.c_str(), 5), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 3), HTTP_AUTH_OK);

  char *theirs = shared_block<char>(nonce_capacity);
  ASSERT_NE(theirs, nullptr);
  int code = in_child([&] {
    if (check_nonce("alice", n.c_str(), 3) != HTTP_AUTH_BAD_NONCE) {
      return 1;  // the parent's count
    }
    if (check_nonce("alice", n.c_str(), 2) != HTTP_AUTH_OK) {
      return 2;  // an unused count below the highest
    }
    if (check_nonce("bob", n.c_str(), 6) != HTTP_AUTH_BAD_NONCE) {
      return 3;
    }
    if (check_nonce("alice", forged(n).c_str(), 1) != HTTP_AUTH_BAD_NONCE) {
      return 4;
    }
    std::string mine = issue();
    copy_bounded(theirs, mine.c_str(), nonce_capacity);
    return 0;
  });
  EXPECT_EQ(code, 0);
  std::string mine(theirs);
  ASSERT_EQ(mine.size(), nonce_text_length);
  EXPECT_NE(mine, n);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 2), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(check_nonce("carol", forged(mine).c_str(), 1), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(check_nonce("carol", mine.c_str(), 1), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_cache_population(), 2u);
  munmap(theirs, nonce_capacity);
}

// Processes racing for the counts of one nonce: each count is accepted at
// one process at most, and the nonces each issues stay its own.
TEST_F(NonceShare, CountsRacedByProcesses) {
  constexpr int processes = 4;
  constexpr uint32_t counts = 600;
  std::string common = issue();
  ASSERT_EQ(check_nonce("alice", common.c_str(), 1), HTTP_AUTH_OK);
  auto *accepted = shared_block<std::atomic<int>>(counts + 1);
  ASSERT_NE(accepted, nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int wrong = 0;
      std::string user = "user" + std::to_string(p);
      for (uint32_t nc = 2; nc <= counts; ++nc) {
        int status = check_nonce("alice", common.c_str(), nc);
        if (status == HTTP_AUTH_OK) {
          accepted[nc].fetch_add(1);
        } else if (status != HTTP_AUTH_BAD_NONCE && status != HTTP_AUTH_STALE_NONCE) {
          ++wrong;
        }
        std::string own = issue();
        wrong += check_nonce(user.c_str(), own.c_str(), 1) != HTTP_AUTH_OK;
        wrong += check_nonce(user.c_str(), own.c_str(), 1) != HTTP_AUTH_BAD_NONCE;
        wrong += check_nonce("intruder", own.c_str(), 2) != HTTP_AUTH_BAD_NONCE;
      }
      _exit(wrong == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int total = 0;
  for (uint32_t nc = 2; nc <= counts; ++nc) {
    EXPECT_LE(accepted[nc].load(), 1) << nc;
    total += accepted[nc].load();
  }
  EXPECT_GE(total, 1);
  EXPECT_EQ(nonce_cache_population(), 1u + processes * (counts - 1));
  munmap(accepted, sizeof(std::atomic<int>) * (counts + 1));
}

// The shared store is split into groups, each under a lock of its own, by
// a keyed hash of the nonce: the limit is shared out among them, and the
// nonces in use spread over all of them.
TEST_F(NonceShare, GroupsShareTheLimit) {
  const uint32_t group_count = nonce_inspection::group_count();
  ASSERT_GT(group_count, 1u);
  uint64_t limits = 0;
  for (uint32_t g = 0; g < group_count; ++g) {
    EXPECT_GE(group_facts(g).limit, nonce_group_min_entries) << g;
    limits += group_facts(g).limit;
  }
  EXPECT_EQ(limits, nonce_inspection::limit());
  std::vector<int> answered(group_count);
  for (int i = 0; i < 2000; ++i) {
    std::string n = issue();
    ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
    uint32_t g = nonce_group_of(n.c_str());
    ASSERT_LT(g, group_count);
    ++answered[g];
  }
  for (uint32_t g = 0; g < group_count; ++g) {
    EXPECT_GT(answered[g], 0) << g;
    EXPECT_EQ(group_facts(g).count, static_cast<uint32_t>(answered[g])) << g;
  }
  EXPECT_EQ(nonce_cache_population(), 2000u);
  EXPECT_EQ(nonce_lifetime(), 7u);  // by the population of every group

  // A small store is one group.
  nonce_cache_free();
  nonce_cache_unshare();
  ASSERT_EQ(nonce_cache_share(nonce_cache_min_limit), HTTP_AUTH_OK);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_inspection::group_count(), 1u);
}

// A group at its limit gives way within itself.
TEST_F(NonceShare, AGroupAtItsLimit) {
  nonce_cache_free();
  nonce_cache_unshare();
  limit_ = 2 * nonce_group_min_entries;
  ASSERT_EQ(nonce_cache_share(limit_), HTTP_AUTH_OK);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  test_support::expect_a_full_group_to_give_way_within_itself();
}

void die() noexcept { raise(SIGKILL); }

// A child killed in the middle of changing an entry, with the store's lock
// held: the next process repairs the store and goes on, and the change is
// undone as a whole (its request was never answered).
TEST_F(NonceShare, AChildKilledHoldingTheLock) {
  std::string n = issue();
  ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
  ASSERT_EQ(check_nonce("alice", n.c_str(), 2), HTTP_AUTH_OK);
  std::string fresh = issue();
  for (const std::string *target : {&n, &fresh}) {
    EXPECT_EQ(in_child([&] {
                nonce_change_hook = die;
                (void)check_nonce("alice", target->c_str(), 100);
                return 0;
              }),
              128 + SIGKILL);
  }
  // A sibling takes the lock the dead one held.
  EXPECT_EQ(in_child([&] {
              int code = 0;
              code = code * 2 + (check_nonce("alice", n.c_str(), 2) != HTTP_AUTH_BAD_NONCE);
              code = code * 2 + (check_nonce("alice", n.c_str(), 100) != HTTP_AUTH_OK);
              code = code * 2 + (check_nonce("alice", n.c_str(), 3) != HTTP_AUTH_OK);
              return code;
            }),
            0);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 100), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_BAD_NONCE);
  // The fresh nonce's first answer was undone, when its group was next
  // used: it is answered afresh, and remembered once.
  EXPECT_EQ(check_nonce("bob", fresh.c_str(), 1), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", fresh.c_str(), 2), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(nonce_cache_population(), 2u);
}

// At the limit the first answer of a nonce takes the oldest entry's place:
// killed in the middle, the oldest is still there.
TEST_F(NonceShare, AChildKilledReplacingTheOldest) {
  nonce_cache_free();
  nonce_cache_unshare();
  limit_ = nonce_cache_min_limit;
  ASSERT_EQ(nonce_cache_share(limit_), HTTP_AUTH_OK);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  std::vector<std::string> held;
  for (uint32_t i = 0; i < limit_; ++i) {
    held.push_back(issue());
    ASSERT_EQ(check_nonce("alice", held.back().c_str(), 1), HTTP_AUTH_OK);
  }
  std::string newcomer = issue();
  EXPECT_EQ(in_child([&] {
              nonce_change_hook = die;
              (void)check_nonce("bob", newcomer.c_str(), 1);
              return 0;
            }),
            128 + SIGKILL);
  EXPECT_EQ(check_nonce("alice", held.front().c_str(), 1), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(check_nonce("alice", held.front().c_str(), 2), HTTP_AUTH_OK);
  EXPECT_EQ(nonce_cache_population(), limit_);
  EXPECT_EQ(check_nonce("bob", newcomer.c_str(), 1), HTTP_AUTH_OK);
  EXPECT_EQ(check_nonce("alice", held.front().c_str(), 3), HTTP_AUTH_STALE_NONCE);
}

// Workers killed at random moments, 20 times: the survivors' verdicts stay
// right throughout, and afterwards every count that a worker saw accepted
// is refused.
TEST_F(NonceShare, WorkersKilledAtAnyMoment) {
  constexpr int workers = 3;
  constexpr int kills = 20;
  constexpr size_t slots = 4096;
  struct record {
    std::atomic<int> done;
    char nonce[nonce_capacity];
  };
  auto *records = shared_block<record>(slots);
  auto *next = shared_block<std::atomic<size_t>>(1);
  auto *stop = shared_block<std::atomic<bool>>(1);
  ASSERT_TRUE(records != nullptr && next != nullptr && stop != nullptr);
  auto start_worker = [&](int w) {
    pid_t child = fork();
    if (child == 0) {
      std::string user = "worker" + std::to_string(w);
      int wrong = 0;
      while (!stop->load()) {
        std::string n = issue();
        size_t slot = next->fetch_add(1) % slots;
        records[slot].done.store(0);
        copy_bounded(records[slot].nonce, n.c_str(), nonce_capacity);
        wrong += check_nonce(user.c_str(), n.c_str(), 1) != HTTP_AUTH_OK;
        wrong += check_nonce(user.c_str(), n.c_str(), 1) != HTTP_AUTH_BAD_NONCE;
        wrong += check_nonce("intruder", n.c_str(), 5) != HTTP_AUTH_BAD_NONCE;
        wrong += check_nonce(user.c_str(), n.c_str(), 3) != HTTP_AUTH_OK;
        wrong += check_nonce(user.c_str(), n.c_str(), 2) != HTTP_AUTH_OK;
        records[slot].done.store(w + 1);
      }
      _exit(wrong == 0 ? 0 : 1);
    }
    return child;
  };
  std::vector<pid_t> running;
  for (int w = 0; w < workers; ++w) {
    running.push_back(start_worker(w));
    ASSERT_GT(running.back(), 0);
  }
  std::mt19937 random(7);
  for (int k = 0; k < kills; ++k) {
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 3000));
    size_t victim = random() % workers;
    kill(running[victim], SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(running[victim], &status, 0), running[victim]);
    running[victim] = start_worker(static_cast<int>(victim));
    ASSERT_GT(running[victim], 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop->store(true);
  for (pid_t child : running) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  size_t checked = 0;
  for (size_t slot = 0; slot < std::min(slots, next->load()); ++slot) {
    int owner = records[slot].done.load();
    if (owner == 0) {
      continue;
    }
    std::string user = "worker" + std::to_string(owner - 1);
    for (uint32_t nc : {1u, 2u, 3u}) {
      int status = check_nonce(user.c_str(), records[slot].nonce, nc);
      EXPECT_TRUE(status == HTTP_AUTH_BAD_NONCE || status == HTTP_AUTH_STALE_NONCE) << records[slot].nonce << " " << nc;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
  EXPECT_LE(nonce_cache_population(), nonce_inspection::limit());
  std::string after = issue();
  EXPECT_EQ(check_nonce("alice", after.c_str(), 1), HTTP_AUTH_OK);
}

// A start again in this process, or in a forked child, keeps the shared
// store and its key; sharing again keeps them too (a graceful restart of a
// host); only a store shared anew starts empty with a new key, and the
// nonces of the old one are then stale.
TEST_F(NonceShare, StartsAgainKeepTheStore) {
  std::string n = issue();
  ASSERT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_OK);
  unsigned char key[nonce_key_size];
  nonce_inspection::key(key);
  nonce_cache_free();
  EXPECT_FALSE(nonce_cache_is_shared());
  ASSERT_EQ(nonce_cache_share(nonce_cache_min_limit), HTTP_AUTH_OK);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_EQ(std::memcmp(key, store_key().data(), sizeof key), 0);
  EXPECT_EQ(nonce_inspection::limit(), nonce_cache_default_limit);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 1), HTTP_AUTH_BAD_NONCE);
  EXPECT_EQ(in_child([&] {
              nonce_cache_free();
              if (nonce_cache_init() != HTTP_AUTH_OK) {
                return 1;
              }
              return check_nonce("alice", n.c_str(), 2) == HTTP_AUTH_OK ? 0 : 2;
            }),
            0);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 2), HTTP_AUTH_BAD_NONCE);

  nonce_cache_free();
  nonce_cache_unshare();
  ASSERT_EQ(nonce_cache_share(nonce_cache_default_limit), HTTP_AUTH_OK);
  ASSERT_EQ(nonce_cache_init(), HTTP_AUTH_OK);
  EXPECT_NE(std::memcmp(key, store_key().data(), sizeof key), 0);
  test_support::set_clock(1001);
  EXPECT_EQ(check_nonce("alice", n.c_str(), 3), HTTP_AUTH_STALE_NONCE);
}

}  // namespace
