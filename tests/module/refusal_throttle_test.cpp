// The module's throttle of refused credentials on its own, with a clock of
// the test's: the threshold within its window, the back-off's growth and cap,
// and a table that stays bounded whatever the number of addresses.
#include <gtest/gtest.h>

#include <atomic>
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
    EXPECT_FALSE(throttle.on());
    EXPECT_EQ(refuse(throttle, "192.0.2.1", 0, 100), 0);
    EXPECT_EQ(throttle.backoff_left("192.0.2.1", 0), 0);
  }
  refusal_throttle twice;
  ASSERT_TRUE(twice.start(defaults(), seed));
  EXPECT_FALSE(twice.start(defaults(), seed)) << "the table is made once";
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

}  // namespace
