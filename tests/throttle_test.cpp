// The refusal throttle of the library: by client (IPv4 address, IPv6
// prefix), counting answers in flight, keeping back-offs against floods of
// other clients, and by account, where a signed-in owner keeps working;
// the tables take memory as they are used.
#include <gtest/gtest.h>

#include <string>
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
                "Credentials from 192.0.2.1 refused too often; they are refused unchecked for 30 s (0 more "
                "since)"});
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
