// The module's throttle of refused credentials on its own, with a clock of
// the test's: the threshold within its window, the back-off's growth and cap,
// a table that stays bounded whatever the number of addresses, and the table
// shared by forked processes as httpd's children share it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "refusal_throttle.h"

namespace {

using http_auth_host::refusal_throttle;
using http_auth_host::throttle_settings;

constexpr uint64_t seed = 0x5eed;

throttle_settings defaults() { return throttle_settings{}; }

// Refuses address `count` times at now; the back-off of the last refusal.
long refuse(refusal_throttle &throttle, const char *address, long now, unsigned int count) {
  long backoff = 0;
  for (unsigned int i = 0; i < count; ++i) {
    backoff = throttle.note_refusal(address, now);
  }
  return backoff;
}

TEST(RefusalThrottle, TripsAtTheThresholdWithinTheWindow) {
  refusal_throttle throttle;
  ASSERT_TRUE(throttle.start(defaults(), seed));
  const long t = 1000;
  EXPECT_EQ(refuse(throttle, "192.0.2.1", t, 9), 0);
  EXPECT_EQ(throttle.backoff_left("192.0.2.1", t), 0) << "nine refusals are not ten";
  EXPECT_EQ(throttle.note_refusal("192.0.2.1", t + 59), 30) << "the tenth within 60 s trips";
  EXPECT_EQ(throttle.backoff_left("192.0.2.1", t + 59), 30);
  EXPECT_EQ(throttle.backoff_left("192.0.2.1", t + 88), 1);
  EXPECT_EQ(throttle.backoff_left("192.0.2.1", t + 89), 0) << "the back-off ends";
  EXPECT_EQ(throttle.backoff_left("192.0.2.2", t + 59), 0) << "another address is not held";
  EXPECT_EQ(throttle.backoff_left("::ffff:192.0.2.1", t + 59), 0);

  // Refusals spread wider than the window never trip.
  EXPECT_EQ(refuse(throttle, "192.0.2.3", t, 9), 0);
  EXPECT_EQ(refuse(throttle, "192.0.2.3", t + 60, 9), 0);
  EXPECT_EQ(throttle.backoff_left("192.0.2.3", t + 60), 0);
  EXPECT_EQ(throttle.note_refusal("192.0.2.3", t + 60), 30);
}

// Each trip doubles the back-off up to the cap; after a quiet spell of a
// whole cap past its last back-off, an address starts again from the first.
TEST(RefusalThrottle, BackoffDoublesUpToTheCapAndIsForgiven) {
  refusal_throttle throttle;
  ASSERT_TRUE(throttle.start(defaults(), seed));
  const char *address = "2001:db8::7";
  long now = 5000;
  std::vector<long> backoffs;
  for (int trip = 0; trip < 7; ++trip) {
    long backoff = refuse(throttle, address, now, 10);
    backoffs.push_back(backoff);
    EXPECT_EQ(throttle.backoff_left(address, now), backoff);
    now += backoff;  // the next refusals come as soon as it ends
    EXPECT_EQ(throttle.backoff_left(address, now), 0);
  }
  EXPECT_EQ(backoffs, (std::vector<long>{30, 60, 120, 240, 480, 600, 600}));

  EXPECT_EQ(refuse(throttle, address, now + 599, 10), 600) << "not quiet long enough";
  now += 599 + 600;
  EXPECT_EQ(refuse(throttle, address, now + 600, 10), 30);
}

TEST(RefusalThrottle, SettingsAreTaken) {
  throttle_settings settings;
  settings.refusals = 3;
  settings.window_seconds = 5;
  settings.first_backoff_seconds = 2;
  settings.max_backoff_seconds = 5;
  refusal_throttle throttle;
  ASSERT_TRUE(throttle.start(settings, seed));
  EXPECT_EQ(refuse(throttle, "a", 0, 2), 0);
  EXPECT_EQ(refuse(throttle, "a", 4, 1), 2);
  EXPECT_EQ(refuse(throttle, "a", 2 + 4, 3), 4);
  EXPECT_EQ(refuse(throttle, "a", 6 + 4, 3), 5);
  EXPECT_EQ(refuse(throttle, "a", 10 + 5, 3), 5);
}

TEST(RefusalThrottle, OffOrOutOfRange) {
  struct settings_case {
    const char *name;
    throttle_settings settings;
  };
  auto with = [](auto change) {
    throttle_settings s;
    change(s);
    return s;
  };
  const settings_case cases[] = {
      {"no refusals: off", with([](auto &s) { s.refusals = 0; })},
      {"empty window", with([](auto &s) { s.window_seconds = 0; })},
      {"no back-off", with([](auto &s) { s.first_backoff_seconds = 0; })},
      {"cap below the first back-off", with([](auto &s) { s.max_backoff_seconds = 29; })},
      {"no addresses", with([](auto &s) { s.addresses = 0; })},
      {"too many addresses", with([](auto &s) { s.addresses = refusal_throttle::max_addresses + 1; })},
  };
  for (const settings_case &c : cases) {
    SCOPED_TRACE(c.name);
    refusal_throttle throttle;
    EXPECT_FALSE(throttle.start(c.settings, seed));
    EXPECT_EQ(throttle.start_shared(c.settings, seed), EINVAL);
    EXPECT_FALSE(throttle.on());
    EXPECT_EQ(refuse(throttle, "192.0.2.1", 0, 100), 0);
    EXPECT_EQ(throttle.backoff_left("192.0.2.1", 0), 0);
  }
  refusal_throttle twice;
  ASSERT_TRUE(twice.start(defaults(), seed));
  EXPECT_FALSE(twice.start(defaults(), seed)) << "the table is made once";
  EXPECT_EQ(twice.start_shared(defaults(), seed), EINVAL);
  EXPECT_FALSE(twice.shared());
  refusal_throttle shared_twice;
  ASSERT_EQ(shared_twice.start_shared(defaults(), seed), 0);
  EXPECT_FALSE(shared_twice.start(defaults(), seed));
  EXPECT_EQ(shared_twice.start_shared(defaults(), seed), EINVAL);
  EXPECT_TRUE(shared_twice.shared());
}

// More distinct addresses than slots: the table keeps its size, the
// addresses in back-off keep it, and the flood's own entries make way.
TEST(RefusalThrottle, TableStaysBoundedUnderAnAddressFlood) {
  throttle_settings settings;
  settings.addresses = 64;
  refusal_throttle throttle;
  ASSERT_TRUE(throttle.start(settings, seed));
  EXPECT_EQ(throttle.slot_count(), 64u);
  const long t = 100;
  ASSERT_EQ(refuse(throttle, "198.51.100.1", t, 10), 30);
  for (int i = 0; i < 20000; ++i) {
    std::string address =
        "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(throttle.note_refusal(address.c_str(), t + 1), 0);
  }
  EXPECT_EQ(throttle.remembered(), 64u);
  EXPECT_EQ(throttle.backoff_left("198.51.100.1", t + 1), 29) << "the flood did not wipe the back-off";

  // Slots are rounded up to whole sets; a lone set full of addresses in
  // back-off gives up the one whose back-off ends first.
  settings.addresses = 5;
  refusal_throttle small;
  ASSERT_TRUE(small.start(settings, seed));
  EXPECT_EQ(small.slot_count(), refusal_throttle::ways);
  for (unsigned int i = 0; i < refusal_throttle::ways; ++i) {
    std::string address = "203.0.113." + std::to_string(i);
    ASSERT_EQ(refuse(small, address.c_str(), t + i, 10), 30);
  }
  EXPECT_EQ(small.note_refusal("203.0.113.200", t + 10), 0);
  EXPECT_EQ(small.backoff_left("203.0.113.0", t + 10), 0) << "ends first, so it made way";
  for (unsigned int i = 1; i < refusal_throttle::ways; ++i) {
    std::string address = "203.0.113." + std::to_string(i);
    EXPECT_GT(small.backoff_left(address.c_str(), t + 10), 0) << address;
  }
  EXPECT_EQ(small.remembered(), refusal_throttle::ways);
}

// Many threads of one child refuse and look up at once.
TEST(RefusalThrottleConcurrency, ThreadsShareOneTable) {
  throttle_settings settings;
  settings.addresses = 32;
  refusal_throttle throttle;
  ASSERT_TRUE(throttle.start(settings, seed));
  std::atomic<int> trips{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&throttle, &trips, t] {
      for (int i = 0; i < 5000; ++i) {
        std::string address = "192.0.2." + std::to_string((i + t) % 48);
        long now = i / 100;
        if (throttle.backoff_left(address.c_str(), now) == 0 && throttle.note_refusal(address.c_str(), now) > 0) {
          ++trips;
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_GT(trips.load(), 0);
  EXPECT_LE(throttle.remembered(), 32u);
}

// ---- The table shared by forked processes --------------------------------

// Runs body(i) in count forked processes at once (released together), each
// ended by SIGALRM if it waits for a lock too long; their wait statuses. A
// child reports by its exit code, 0 for all well.
std::vector<int> in_processes(int count, const std::function<int(int)> &body) {
  int gate[2];
  if (pipe(gate) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return {};
  }
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      alarm(20);
      _exit(body(i));
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << errno;
      break;
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  std::vector<int> statuses;
  for (pid_t pid : children) {
    int status = 0;
    (void)waitpid(pid, &status, 0);
    statuses.push_back(status);
  }
  return statuses;
}

// The exit codes of children that all exited; a child killed by a signal
// (SIGALRM: it was wedged) fails the test.
std::vector<int> exit_codes(const std::vector<int> &statuses) {
  std::vector<int> codes;
  for (int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

int sum(const std::vector<int> &values) {
  int total = 0;
  for (int value : values) {
    total += value;
  }
  return total;
}

// Four processes refuse one address at once, as many times in all as the
// threshold: one of their refusals, and one only, trips it; another address
// that each refused less in all than the threshold is not held.
TEST(SharedRefusalThrottleConcurrency, RefusalsOfSeveralProcessesAddUp) {
  constexpr int processes = 4;
  constexpr unsigned int each = 150;
  throttle_settings settings;
  settings.refusals = processes * each;
  refusal_throttle throttle;
  ASSERT_EQ(throttle.start_shared(settings, seed), 0);
  ASSERT_TRUE(throttle.shared());
  const long t = 700;
  std::vector<int> codes = exit_codes(in_processes(processes, [&throttle, t](int) {
    int trips = 0;
    for (unsigned int i = 0; i < each; ++i) {
      long backoff = throttle.note_refusal("192.0.2.1", t);
      if (backoff != 0 && backoff != 30) {
        return 100;
      }
      trips += backoff == 30 ? 1 : 0;
      if (i % 2 == 0 && throttle.note_refusal("192.0.2.2", t) != 0) {
        return 101;
      }
    }
    return trips;
  }));
  EXPECT_EQ(sum(codes), 1) << "one trip in all";
  EXPECT_EQ(throttle.backoff_left("192.0.2.1", t), 30);
  EXPECT_EQ(throttle.backoff_left("192.0.2.2", t), 0);
  EXPECT_EQ(throttle.remembered(), 2u);
}

// A back-off that one process starts holds in every other, and in the one
// that made the table; each sees the same seconds left.
TEST(SharedRefusalThrottle, BackoffStartedInOneProcessHoldsInAll) {
  refusal_throttle throttle;
  ASSERT_EQ(throttle.start_shared(defaults(), seed), 0);
  const long t = 2000;
  std::vector<int> tripper = exit_codes(
      in_processes(1, [&throttle, t](int) { return refuse(throttle, "198.51.100.7", t, 10) == 30 ? 0 : 1; }));
  EXPECT_EQ(tripper, std::vector<int>{0});
  std::vector<int> codes = exit_codes(in_processes(4, [&throttle, t](int i) {
    long left = throttle.backoff_left("198.51.100.7", t + i);
    return left == 30 - i && throttle.backoff_left("198.51.100.8", t + i) == 0 ? 0 : 1;
  }));
  EXPECT_EQ(codes, std::vector<int>(4, 0));
  EXPECT_EQ(throttle.backoff_left("198.51.100.7", t + 10), 20);
}

// A process killed while it holds a set's lock, just after counting a
// refusal: the next process to want the set gets the lock, the count stands
// and later refusals of any process add to it.
TEST(SharedRefusalThrottle, ProcessKilledHoldingTheLockWedgesNoOne) {
  throttle_settings settings;
  settings.addresses = refusal_throttle::ways;  // one set: every address needs that lock
  refusal_throttle throttle;
  ASSERT_EQ(throttle.start_shared(settings, seed), 0);
  ASSERT_EQ(throttle.slot_count(), refusal_throttle::ways);
  const long t = 50;
  std::vector<int> statuses = in_processes(1, [&throttle, t](int) {
    static int counted = 0;
    refusal_throttle::hold_hook = []() noexcept {
      if (++counted == 4) {
        raise(SIGKILL);
      }
    };
    (void)refuse(throttle, "203.0.113.9", t, 4);
    return 0;  // not reached
  });
  ASSERT_EQ(statuses.size(), 1u);
  ASSERT_TRUE(WIFSIGNALED(statuses[0]) && WTERMSIG(statuses[0]) == SIGKILL) << statuses[0];

  std::vector<int> codes = exit_codes(in_processes(3, [&throttle, t](int i) {
    std::string other = "203.0.113." + std::to_string(20 + i);
    return throttle.note_refusal("203.0.113.9", t) == 0 && throttle.note_refusal(other.c_str(), t) == 0 ? 0 : 1;
  }));
  EXPECT_EQ(codes, std::vector<int>(3, 0));
  EXPECT_EQ(refuse(throttle, "203.0.113.9", t, 2), 0) << "4 + 3 + 2 refusals are not 10";
  EXPECT_EQ(throttle.note_refusal("203.0.113.9", t), 30);
  EXPECT_EQ(throttle.remembered(), 4u);
}

// Processes killed at random moments of a load, some while they hold a
// lock, some while they take or leave one: the processes after them finish
// their load, and the table keeps only valid entries.
TEST(SharedRefusalThrottleConcurrency, ProcessesKilledAtAnyMomentWedgeNoOne) {
  throttle_settings settings;
  settings.refusals = 5;
  settings.addresses = 2 * refusal_throttle::ways;
  refusal_throttle throttle;
  ASSERT_EQ(throttle.start_shared(settings, seed), 0);
  // rounds: 0 for a load that a kill ends (bounded all the same).
  auto load = [&throttle](int i, int rounds) {
    for (int n = 0; rounds == 0 ? n < 50000000 : n < rounds; ++n) {
      std::string address = "192.0.2." + std::to_string((n * 7 + i) % 40);
      long now = n / 200;
      long left = throttle.backoff_left(address.c_str(), now);
      if (left < 0 || left > 600) {
        return 1;
      }
      if (left == 0 && throttle.note_refusal(address.c_str(), now) > 600) {
        return 2;
      }
    }
    return 0;
  };
  std::mt19937 chooser(7);
  int killed = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<pid_t> workers;
    for (int i = 0; i < 3; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(20);
        _exit(load(i, 0));
      }
      ASSERT_GT(pid, 0);
      workers.push_back(pid);
    }
    usleep(1000 + chooser() % 4000);
    for (pid_t pid : workers) {
      (void)kill(pid, SIGKILL);
    }
    for (pid_t pid : workers) {
      int status = 0;
      (void)waitpid(pid, &status, 0);
      bool by_kill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      EXPECT_TRUE(by_kill) << "ended otherwise: " << status;
      killed += by_kill ? 1 : 0;
    }
  }
  EXPECT_EQ(killed, 36);
  EXPECT_EQ(exit_codes(in_processes(3, [&load](int i) { return load(i, 4000); })), std::vector<int>(3, 0));
  EXPECT_LE(throttle.remembered(), 2 * refusal_throttle::ways);
}

// The shared mappings of this process, as the kernel lists them.
int shared_mappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    count += line.find(" rw-s ") != std::string::npos ? 1 : 0;
  }
  return count;
}

// A host that makes the table again at each restart (with sizes that may
// change) holds one mapping at most, and each new table starts empty.
TEST(SharedRefusalThrottle, StopGivesTheMappingBack) {
  refusal_throttle throttle;
  int before = shared_mappings();
  for (unsigned int restart = 0; restart < 50; ++restart) {
    throttle_settings settings;
    settings.addresses = 8 + restart % 3 * 1000;
    ASSERT_EQ(throttle.start_shared(settings, seed + restart), 0);
    EXPECT_EQ(shared_mappings(), before + 1);
    EXPECT_EQ(throttle.backoff_left("192.0.2.1", 10), 0) << restart;
    ASSERT_EQ(refuse(throttle, "192.0.2.1", 10, 10), 30);
    throttle.stop();
    EXPECT_FALSE(throttle.on());
  }
  EXPECT_EQ(shared_mappings(), before);
}

}  // namespace
