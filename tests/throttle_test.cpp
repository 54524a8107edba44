// The refusal throttle of the library: by client (IPv4 address, IPv6
// prefix), counting answers in flight, keeping back-offs against floods of
// other clients, and by account, where a signed-in owner keeps working;
// the tables take memory as they are used.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_requests_fixture.h"
#include "support/log_capture.h"
#include "support/pause_watch.h"
#include "support/test_clock.h"

namespace {

using namespace server_requests_test;
namespace model = server_client_model;

http_auth_throttle_settings settings_with(unsigned int refusals, unsigned int addresses, unsigned int account_failures,
                                          unsigned int accounts = 4096) {
  http_auth_throttle_settings settings = HTTP_AUTH_THROTTLE_DEFAULTS;
  settings.refusals = refusals;
  settings.addresses = addresses;
  settings.account_failures = account_failures;
  settings.accounts = accounts;
  return settings;
}

class ClientThrottle : public ::testing::Test {
 protected:
  void SetUp() override { test_support::set_clock(50000); }
  void TearDown() override {
    EXPECT_EQ(http_auth_server_set_throttle(nullptr, 0), HTTP_AUTH_OK);
    test_support::reset_clock();
  }
  // One request checked and refused.
  static void refused(const char *address) {
    ASSERT_EQ(http_auth::throttle_admit_client(address), 0) << address;
    http_auth::throttle_settle_client(address, true);
  }
};

class ThrottleConcurrency : public ClientThrottle {};

TEST_F(ClientThrottle, SettingsOutOfRangeAreRefused) {
  const auto with = [](auto change) {
    http_auth_throttle_settings s = HTTP_AUTH_THROTTLE_DEFAULTS;
    change(s);
    return http_auth_server_set_throttle(&s, 0);
  };
  EXPECT_EQ(with([](auto &s) { s.window_seconds = 0; }), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(with([](auto &s) { s.max_backoff_seconds = s.first_backoff_seconds - 1; }), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(with([](auto &s) { s.addresses = HTTP_AUTH_THROTTLE_MAX_ENTRIES + 1; }), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(with([](auto &s) { s.ipv6_prefix = 129; }), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(with([](auto &s) { s.accounts = 0; }), HTTP_AUTH_BAD_INPUT);
  EXPECT_EQ(with([](auto &s) {
              s.refusals = 0;
              s.window_seconds = 0;
            }),
            HTTP_AUTH_OK)
      << "off: the rest unused";
  EXPECT_FALSE(http_auth::client_throttle_on());
  EXPECT_EQ(with([](auto &) {}), HTTP_AUTH_OK);
  EXPECT_TRUE(http_auth::client_throttle_on());
}

// The limit trips a back-off that doubles; other clients go on.
TEST_F(ClientThrottle, RefusalsTripABackOffThatDoubles) {
  const http_auth_throttle_settings settings = settings_with(3, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  test_support::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    refused("192.0.2.1");
  }
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.1"), 30);
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.2"), 0);
  http_auth::throttle_settle_client("192.0.2.2", false);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "Credentials from 192.0.2.1 refused too often; they get 401 unchecked for 30 s (0 trips not "
                "logged)"});
  test_support::advance_clock(30);
  for (int i = 0; i < 3; ++i) {
    refused("192.0.2.1");
  }
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.1"), 60);
}

// Answers in flight count before they are checked: a burst of simultaneous
// guesses gets the limit of checks, no more; a success gives its place back.
TEST_F(ClientThrottle, AnswersInFlightCount) {
  const http_auth_throttle_settings settings = settings_with(10, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  int admitted = 0;
  for (int i = 0; i < 25; ++i) {
    admitted += http_auth::throttle_admit_client("198.51.100.9") == 0 ? 1 : 0;
  }
  EXPECT_EQ(admitted, 10);
  http_auth::throttle_settle_client("198.51.100.9", false);
  EXPECT_EQ(http_auth::throttle_admit_client("198.51.100.9"), 0);
}

// Many connections of one client at once (a browser, a NAT) answering right
// wait for the answers in flight instead of being refused; guesses sent at
// once still get no more checks than the limit, and then the back-off.
TEST_F(ThrottleConcurrency, AnswersInFlightWaitOnlyForTheirSettlement) {
  const http_auth_throttle_settings settings = settings_with(4, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  const auto burst = [](const char *address, bool right, std::chrono::milliseconds check) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        if (http_auth::throttle_admit_client(address) != 0) {
          return;
        }
        ++admitted;
        std::this_thread::sleep_for(check);
        http_auth::throttle_settle_client(address, !right);
      });
    }
    for (std::thread &t : threads) {
      t.join();
    }
    return admitted.load();
  };
  EXPECT_EQ(burst("198.51.100.20", true, std::chrono::milliseconds(1)), 16);
  EXPECT_EQ(burst("198.51.100.21", false, std::chrono::milliseconds(20)), 4);
  EXPECT_GT(http_auth::throttle_admit_client("198.51.100.21"), 1) << "the guesses tripped the back-off";
}

// The addresses of one IPv6 /64 (or the prefix set) are one client.
TEST_F(ClientThrottle, Ipv6AddressesOfOnePrefixAreOneClient) {
  http_auth_throttle_settings settings = settings_with(5, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  for (int i = 0; i < 5; ++i) {
    refused(("2001:db8:0:1::" + std::to_string(i + 1)).c_str());
  }
  EXPECT_GT(http_auth::throttle_admit_client("2001:db8:0:1:abcd::99"), 0);
  EXPECT_EQ(http_auth::throttle_admit_client("2001:db8:0:2::1"), 0);

  settings.ipv6_prefix = 128;
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  for (int i = 0; i < 5; ++i) {
    refused(("2001:db8:0:1::" + std::to_string(i + 1)).c_str());
  }
  EXPECT_EQ(http_auth::throttle_admit_client("2001:db8:0:1:abcd::99"), 0);
}

// A table of one set: a flood of other clients, none of them in back-off,
// never pushes out the client that is.
TEST_F(ClientThrottle, ABackOffOutlastsAFloodOfOtherClients) {
  const http_auth_throttle_settings settings = settings_with(2, 8, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  refused("192.0.2.1");
  refused("192.0.2.1");
  for (int i = 0; i < 2000; ++i) {
    const std::string other = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    refused(other.c_str());
    test_support::advance_clock(i % 100 == 0 ? 1 : 0);
  }
  EXPECT_GT(http_auth::throttle_admit_client("192.0.2.1"), 0);
}

// The largest table costs next to nothing until clients are seen.
TEST_F(ClientThrottle, MemoryGrowsWithUse) {
  const http_auth_throttle_settings settings =
      settings_with(10, HTTP_AUTH_THROTTLE_MAX_ENTRIES, 20, HTTP_AUTH_THROTTLE_MAX_ENTRIES);
  for (unsigned int flags : {0u, HTTP_AUTH_THROTTLE_SHARED}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(http_auth_server_set_throttle(&settings, flags), HTTP_AUTH_OK);
    EXPECT_EQ(http_auth::throttle_resident_bytes(), 0u);
    for (int i = 0; i < 100; ++i) {
      refused(("192.0.2." + std::to_string(i)).c_str());
    }
    // A set may straddle two pages.
    EXPECT_LE(http_auth::throttle_resident_bytes(), 2u * 100u * 4096u);
    EXPECT_GT(http_auth::throttle_resident_bytes(), 0u);
  }
}

// Each trip doubles the back-off up to the cap; after a quiet spell of a
// whole cap past its last back-off, a client starts again from the first.
TEST_F(ClientThrottle, BackOffDoublesUpToTheCapAndIsForgiven) {
  const http_auth_throttle_settings settings = settings_with(10, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  const char *address = "2001:db8::7";
  std::vector<long> backoffs;
  for (int trip = 0; trip < 7; ++trip) {
    for (int i = 0; i < 10; ++i) {
      refused(address);
    }
    long backoff = http_auth::throttle_admit_client(address);
    backoffs.push_back(backoff);
    test_support::advance_clock(backoff);  // the next refusals come as soon as it ends
  }
  EXPECT_EQ(backoffs, (std::vector<long>{30, 60, 120, 240, 480, 600, 600}));
  test_support::advance_clock(600 + 600);
  for (int i = 0; i < 10; ++i) {
    refused(address);
  }
  EXPECT_EQ(http_auth::throttle_admit_client(address), 30);
}

// Refusals spread wider than the window never trip.
TEST_F(ClientThrottle, RefusalsWiderThanTheWindowNeverTrip) {
  const http_auth_throttle_settings settings = settings_with(10, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  for (int i = 0; i < 9; ++i) {
    refused("192.0.2.3");
  }
  test_support::advance_clock(60);
  for (int i = 0; i < 9; ++i) {
    refused("192.0.2.3");
  }
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.3"), 0);
  http_auth::throttle_settle_client("192.0.2.3", true);
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.3"), 30);
}

// Many threads of one process refuse and look up at once.
TEST_F(ThrottleConcurrency, ThreadsShareOneTable) {
  const http_auth_throttle_settings settings = settings_with(10, 32, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&held, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string address = "192.0.2." + std::to_string((i + t) % 48);
        if (http_auth::throttle_admit_client(address.c_str()) != 0) {
          ++held;
          continue;
        }
        http_auth::throttle_settle_client(address.c_str(), true);
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_GT(held.load(), 0);
}

// Connections of one client answering right, admitted without the set's
// lock, while another of its connections guesses: the guesses still trip
// the back-off at the limit, and from then on the right answers are held
// too, as the client's.
TEST_F(ThrottleConcurrency, RightAnswersAtOnceMeetTheBackOffOfTheirClient) {
  const http_auth_throttle_settings settings = settings_with(50, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  const char *address = "203.0.113.5";
  std::atomic<bool> tripped{false};
  std::atomic<int> let_in_after_trip{0};
  std::vector<std::thread> right;
  for (int t = 0; t < 6; ++t) {
    right.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const bool after = tripped.load();
        const long held = http_auth::throttle_admit_client(address);
        if (held == 0) {
          let_in_after_trip += after ? 1 : 0;
          http_auth::throttle_settle_client(address, false);
        }
      }
    });
  }
  int checked = 0;
  for (int i = 0; i < 200 && !tripped.load(); ++i) {
    if (http_auth::throttle_admit_client(address) == 0) {
      ++checked;
      http_auth::throttle_settle_client(address, true);
    } else if (checked >= 50) {
      tripped.store(true);
    }
  }
  for (std::thread &t : right) {
    t.join();
  }
  EXPECT_EQ(checked, 50) << "each guess checked until the limit, none after";
  EXPECT_TRUE(tripped.load());
  EXPECT_EQ(let_in_after_trip.load(), 0);
  EXPECT_EQ(http_auth::throttle_admit_client(address), 30);
}

// ---- Shared by forked processes ---------------------------------------------

// Runs body(i) in count forked processes at once (released together), each
// ended by SIGALRM if it waits for a lock too long; their exit codes (a
// child killed by a signal fails the test).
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
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    (void)waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// Four processes refuse one client at once, as many times in all as the
// limit: that client is then held in every process and in the one that made
// the tables; another client that each refused less in all is not.
TEST_F(ClientThrottle, RefusalsOfSeveralProcessesAddUp) {
  constexpr int processes = 4;
  constexpr int each = 150;
  const http_auth_throttle_settings settings = settings_with(processes * each, 1024, 0);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, HTTP_AUTH_THROTTLE_SHARED), HTTP_AUTH_OK);
  std::vector<int> codes = in_processes(processes, [](int) {
    for (int i = 0; i < each; ++i) {
      if (http_auth::throttle_admit_client("192.0.2.1") != 0) {
        return 1;
      }
      http_auth::throttle_settle_client("192.0.2.1", true);
      if (i % 2 == 0) {
        if (http_auth::throttle_admit_client("192.0.2.2") != 0) {
          return 2;
        }
        http_auth::throttle_settle_client("192.0.2.2", true);
      }
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(processes, 0));
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.1"), 30);
  EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.2"), 0);
  EXPECT_EQ(in_processes(2, [](int) { return http_auth::throttle_admit_client("192.0.2.1") == 30 ? 0 : 1; }),
            std::vector<int>(2, 0));
}

// Processes killed at random moments of a load, some while they hold a
// set's lock: the processes after them finish their load, and a client
// still trips at its limit.
TEST_F(ThrottleConcurrency, ProcessesKilledAtAnyMomentWedgeNoOne) {
  const http_auth_throttle_settings settings = settings_with(5, 16, 5, 16);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, HTTP_AUTH_THROTTLE_SHARED), HTTP_AUTH_OK);
  auto load = [](int i, int rounds) {
    for (int n = 0; rounds == 0 ? n < 50000000 : n < rounds; ++n) {
      const std::string address = "192.0.2." + std::to_string((n * 7 + i) % 40);
      const long left = http_auth::throttle_admit_client(address.c_str());
      if (left < 0 || left > 600) {
        return 1;
      }
      if (left == 0) {
        http_auth::throttle_settle_client(address.c_str(), n % 3 != 0);
      }
      if (http_auth::admit_account_answer(address.c_str(), n % 2 == 0, nullptr)) {
        http_auth::settle_account_answer(address.c_str(), true);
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
      const bool by_kill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      EXPECT_TRUE(by_kill) << "ended otherwise: " << status;
      killed += by_kill ? 1 : 0;
    }
  }
  EXPECT_EQ(killed, 36);
  EXPECT_EQ(in_processes(3, [&load](int i) { return load(i, 4000); }), std::vector<int>(3, 0));
  // Admissions that a killed process never settled are forgotten with the
  // window.
  test_support::advance_clock(60);
  for (int i = 0; i < 5; ++i) {
    refused("198.51.100.1");
  }
  EXPECT_GT(http_auth::throttle_admit_client("198.51.100.1"), 0);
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

// A host that sets the throttle up again at each restart (with sizes that
// may change) holds one mapping per table at most, and each starts empty.
TEST_F(ClientThrottle, SettingUpAgainGivesTheMappingsBack) {
  const int before = shared_mappings();
  for (unsigned int restart = 0; restart < 50; ++restart) {
    const http_auth_throttle_settings settings = settings_with(10, 8 + restart % 3 * 1000, 20);
    ASSERT_EQ(http_auth_server_set_throttle(&settings, HTTP_AUTH_THROTTLE_SHARED), HTTP_AUTH_OK);
    EXPECT_EQ(shared_mappings(), before + 2);
    EXPECT_EQ(http_auth::throttle_admit_client("192.0.2.1"), 0) << restart;
    http_auth::throttle_settle_client("192.0.2.1", false);
  }
  ASSERT_EQ(http_auth_server_set_throttle(nullptr, 0), HTTP_AUTH_OK);
  EXPECT_EQ(shared_mappings(), before);
}

// ---- By account, through the Digest and Basic checks ----

class AccountThrottle : public ServerTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(http_auth_server_set_throttle(nullptr, 0), HTTP_AUTH_OK);
    ServerTest::TearDown();
  }
  static std::string wrong_answer(const account &who, const std::string &nonce) {
    auto f = digest_request(who, device_realm, nonce, "00000001");
    f.response = model::request_digest(model::ha1(who.user, device_realm, "guess"), f.nonce, f.nc, f.cnonce, f.qop,
                                       "GET", f.uri);
    return model::digest_value(f);
  }
};

// Past the limit a new answer for the account is refused unchecked (no
// pause, even when right); its owner, signed in before on a nonce of its
// own, goes on; another account is not touched; after the back-off the
// account takes answers again.
TEST_F(AccountThrottle, GuessingLocksNewAnswersNotTheSignedInOwner) {
  start();
  const http_auth_throttle_settings settings = settings_with(0, 1024, 3);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  const std::string owners_nonce = fresh_nonce();
  ASSERT_EQ(
      authenticate(model::digest_value(digest_request(digest_alice, device_realm, owners_nonce, "00000001"))).status,
      HTTP_AUTH_OK);
  test_support::LogCapture log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(authenticate(wrong_answer(digest_alice, fresh_nonce())).status, HTTP_AUTH_BAD_CREDENTIALS);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Answers for the account alice failed 3 times; new ones are refused "
                                                  "unchecked for 600 s (0 more accounts or trips since)"});
  {
    test_support::PauseWatch watch;
    EXPECT_EQ(
        authenticate(model::digest_value(digest_request(digest_alice, device_realm, fresh_nonce(), "00000001"))).status,
        HTTP_AUTH_BAD_CREDENTIALS)
        << "a new nonce, even with the right answer";
    EXPECT_EQ(watch.count(), 0) << "not checked";
  }
  EXPECT_EQ(
      authenticate(model::digest_value(digest_request(digest_alice, device_realm, owners_nonce, "00000002"))).status,
      HTTP_AUTH_OK);
  EXPECT_EQ(
      authenticate(model::digest_value(digest_request(digest_bob, device_realm, fresh_nonce(), "00000001"))).status,
      HTTP_AUTH_OK);
  test_support::advance_clock(600);
  const std::string later = fresh_nonce();
  EXPECT_EQ(authenticate(model::digest_value(digest_request(digest_alice, device_realm, later, "00000001"))).status,
            HTTP_AUTH_OK);
}

// Answers for one account in flight count before they are checked: a burst
// from many clients gets the limit of checks, no more; settled answers that
// were right give their places back.
TEST_F(AccountThrottle, AnswersInFlightCount) {
  start();
  const http_auth_throttle_settings settings = settings_with(0, 1024, 20);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  int admitted = 0;
  for (int i = 0; i < 100; ++i) {
    admitted += http_auth::admit_account_answer("alice", true, nullptr) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 20);
  http_auth::settle_account_answer("alice", false);
  EXPECT_TRUE(http_auth::admit_account_answer("alice", true, nullptr));
  EXPECT_TRUE(http_auth::admit_account_answer("bob", true, nullptr)) << "another account is not held";
}

// Names nobody holds count under a key each, and a flood of them does not
// push a real account out of the table: its count goes on.
TEST_F(AccountThrottle, InventedNamesDoNotPushOutARealAccount) {
  start();
  const http_auth_throttle_settings settings = settings_with(0, 1024, 3, 8);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  EXPECT_EQ(authenticate(wrong_answer(digest_alice, fresh_nonce())).status, HTTP_AUTH_BAD_CREDENTIALS);
  for (int i = 0; i < 200; ++i) {
    const std::string name = "invented" + std::to_string(i);
    EXPECT_EQ(authenticate(wrong_answer(account{name.c_str(), "x"}, fresh_nonce())).status, HTTP_AUTH_BAD_CREDENTIALS);
  }
  EXPECT_EQ(authenticate(wrong_answer(digest_alice, fresh_nonce())).status, HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(authenticate(wrong_answer(digest_alice, fresh_nonce())).status, HTTP_AUTH_BAD_CREDENTIALS);
  test_support::PauseWatch watch;
  EXPECT_EQ(
      authenticate(model::digest_value(digest_request(digest_alice, device_realm, fresh_nonce(), "00000001"))).status,
      HTTP_AUTH_BAD_CREDENTIALS);
  EXPECT_EQ(watch.count(), 0);
}

// Basic answers count for the account too, and a locked name is refused
// without its crypt, whether anyone holds it or not.
TEST_F(AccountThrottle, BasicAnswersCountAndAreHeldBack) {
  start();
  const http_auth_throttle_settings settings = settings_with(0, 1024, 2);
  ASSERT_EQ(http_auth_server_set_throttle(&settings, 0), HTTP_AUTH_OK);
  for (const account &who : {account{basic_alice.user, "guess"}, account{"nobody", "guess"}}) {
    SCOPED_TRACE(who.user);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(authenticate(model::basic_value(who.user, who.password)).status, HTTP_AUTH_BAD_USER_NAME);
    }
  }
  EXPECT_EQ(authenticate(model::basic_value(basic_alice.user, basic_alice.password)).status, HTTP_AUTH_BAD_USER_NAME);
  EXPECT_EQ(authenticate(model::basic_value(basic_carol.user, basic_carol.password)).status, HTTP_AUTH_OK);
}

}  // namespace
