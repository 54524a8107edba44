// The bounded call of the account service: a service that hangs costs the
// caller the timeout, calls beyond the limit in flight are refused at once,
// each condition is logged when it starts and when it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"

using namespace http_auth;
using test_support::LogCapture;
using test_support::PrivateBus;

namespace {

const std::string slow_line = "Account service did not answer within 2000 ms; its users are refused until it answers";
const std::string full_line =
    "Account service has 4 calls in flight; further requests of its users are refused at once";
const std::string takes_again = "Account service takes calls again";
const std::string answers_again = "Account service answers again";

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct timed_answer {
  account_answer answer;
  double seconds;
};

timed_answer timed_ask(const char *name, const char *password) {
  auto start = clock_type::now();
  account_answer answer = ask_account_service(name, password);
  return {answer, seconds_since(start)};
}

TEST(AccountCallsConcurrency, HungServiceCostsTheTimeoutAndTheLimitRefusesAtOnce) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service({"--account", "carol:pw", "--account-hang"}));
  LogCapture log;

  timed_answer first = timed_ask("carol", "pw");
  EXPECT_EQ(first.answer, account_answer::unavailable);
  EXPECT_GE(first.seconds, 1.9);
  EXPECT_LT(first.seconds, 3.0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{slow_line});

  // The late call still counts: three more, for other accounts (one call
  // per account is in flight), fill the limit, each waiting the timeout in
  // parallel, and the slow episode is not logged again.
  std::vector<timed_answer> more(account_calls_max - 1);
  const char *others[] = {"dave", "erin", "frank"};
  static_assert(sizeof others / sizeof others[0] == account_calls_max - 1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < more.size(); ++i) {
    threads.emplace_back([&more, &others, i] { more[i] = timed_ask(others[i], "pw"); });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (const auto &answer : more) {
    EXPECT_EQ(answer.answer, account_answer::unavailable);
    EXPECT_LT(answer.seconds, 3.0);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{slow_line});

  for (const char *name : {"gina", "hank", "ines"}) {
    timed_answer refused = timed_ask(name, "pw");
    EXPECT_EQ(refused.answer, account_answer::unavailable);
    EXPECT_LT(refused.seconds, 0.5) << "refused at once beyond the limit";
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{slow_line, full_line}));

  // A service that answers again: the bus ends the held calls when the hung
  // service leaves, and the next call gets through in time.
  ASSERT_TRUE(bus.start_service({"--account", "carol:pw"}));
  auto deadline = clock_type::now() + std::chrono::seconds(10);
  account_answer answer = account_answer::unavailable;
  while (answer == account_answer::unavailable && clock_type::now() < deadline) {
    answer = ask_account_service("carol", "pw");
    if (answer == account_answer::unavailable) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(answer, account_answer::accepted);
  EXPECT_EQ(ask_account_service("carol", "wrong"), account_answer::refused);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{slow_line, full_line, takes_again, answers_again}));
}

// What one request from a client address gets, and whether the refusal is
// the service's (not counted against the user).
struct client_answer {
  account_answer answer = account_answer::unavailable;
  bool service_refusal = false;
};

client_answer ask_from(const char *address, const char *name, const char *password) {
  request_scope scope(address);
  client_answer got;
  got.answer = ask_account_service(name, password);
  got.service_refusal = scope.facts.service_refusal;
  return got;
}

// Waits until the service has been called calls times (its call log).
bool wait_for_calls(const std::string &log, size_t calls) {
  auto deadline = clock_type::now() + std::chrono::seconds(5);
  while (clock_type::now() < deadline) {
    std::ifstream in(log);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      ++lines;
    }
    if (lines >= calls) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Guesses for one account from one client hold one call in flight and one
// place in that account's line; the client's further guesses are refused at
// once as the service's refusals, the account's own user from elsewhere
// waits behind the calls before it and gets in, and another account's user
// is not held up by the line.
TEST(AccountShareConcurrency, OneCallPerAccountAndAShareForEachClient) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  ASSERT_TRUE(bus.start_service(
      {"--account", "carol:pw", "--account", "dave:pw", "--account-delay", "300", "--call-log", calls}));
  static_assert(account_calls_per_group == 2);

  client_answer guesses[2];
  std::thread first([&] { guesses[0] = ask_from("192.0.2.7", "carol", "guess-1"); });
  ASSERT_TRUE(wait_for_calls(calls, 1));
  std::thread second([&] { guesses[1] = ask_from("192.0.2.7", "carol", "guess-2"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Beyond the client's share: refused at once, as the service's refusal.
  client_answer third = ask_from("192.0.2.7", "carol", "guess-3");
  EXPECT_EQ(third.answer, account_answer::unavailable);
  EXPECT_TRUE(third.service_refusal);

  client_answer owner;
  std::thread owner_thread([&] { owner = ask_from("198.51.100.20", "carol", "pw"); });
  client_answer other_account = ask_from("203.0.113.5", "dave", "pw");
  EXPECT_EQ(other_account.answer, account_answer::accepted);
  first.join();
  second.join();
  owner_thread.join();
  for (const client_answer &guess : guesses) {
    EXPECT_EQ(guess.answer, account_answer::refused);
    EXPECT_FALSE(guess.service_refusal) << "a wrong password is the user's failure";
  }
  EXPECT_EQ(owner.answer, account_answer::accepted);
  EXPECT_FALSE(owner.service_refusal);
}

// The addresses of one IPv6 /64 are one client; IPv4 addresses, and IPv4
// addresses written as IPv6, are each their own.
TEST(ClientGroup, Ipv6ByPrefixIpv4ByAddress) {
  const struct {
    const char *address;
    const char *group;
  } rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto &row : rows) {
    char group[client_group_capacity];
    client_group(row.address, group);
    EXPECT_STREQ(group, row.group) << row.address;
  }
  set_client_ipv6_prefix(48);
  char group[client_group_capacity];
  client_group("2001:db8:1:2:3:4:5:6", group);
  EXPECT_STREQ(group, "2001:db8:1::/48");
  set_client_ipv6_prefix(client_ipv6_prefix_default);
}

// An address is an IPv4 client's own group exactly when inet_pton reads it
// (a zone after % aside); any other text without a colon is taken as it is.
TEST(ClientGroup, Ipv4GroupsAreTheTextsInetPtonReads) {
  std::vector<std::string> texts = {"0.0.0.0",    "255.255.255.255", "256.0.0.1", "01.2.3.4",     "1.2.3.04",  "1.2.3",
                                    "1.2.3.4.",   "1..2.3",          ".1.2.3",    "1.2.3.4%eth0", "1.2.3.4.5", "",
                                    "1000.2.3.4", "00.1.2.3",        "1.2.3.4%"};
  std::mt19937 random(7);
  const std::string alphabet = "0123456789..%a";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int length = static_cast<int>(random() % 16); length > 0; --length) {
      text += alphabet[random() % alphabet.size()];
    }
    texts.push_back(text);
  }
  for (const std::string &text : texts) {
    const std::string plain = text.substr(0, text.find('%'));
    unsigned char bytes[4];
    const std::string expected = inet_pton(AF_INET, plain.c_str(), bytes) == 1 ? plain : text;
    char group[client_group_capacity];
    client_group(text.c_str(), group);
    ASSERT_EQ(group, expected) << "\"" << text << "\"";
  }
}

struct ErrorRow {
  const char *what;
  std::vector<std::string> args;
  const char *password;
  account_answer expected;
};

void PrintTo(const ErrorRow &row, std::ostream *os) { *os << row.what; }

class AccountCallAnswers : public ::testing::TestWithParam<ErrorRow> {};

// Answers that come in time are passed on as they are, and log nothing.
TEST_P(AccountCallAnswers, InTime) {
  const ErrorRow &row = GetParam();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service(row.args));
  LogCapture log;
  timed_answer got = timed_ask("carol", row.password);
  EXPECT_EQ(got.answer, row.expected);
  EXPECT_LT(got.seconds, 1.0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    , AccountCallAnswers,
    ::testing::Values(ErrorRow{"accepted", {"--account", "carol:pw"}, "pw", account_answer::accepted},
                      ErrorRow{"wrong_password", {"--account", "carol:pw"}, "nope", account_answer::refused},
                      ErrorRow{"caller_not_allowed",
                               {"--account-error", "org.freedesktop.DBus.Error.Spawn.PermissionsInvalid"},
                               "pw",
                               account_answer::not_allowed},
                      ErrorRow{"error_reply",
                               {"--account-error", "org.freedesktop.DBus.Error.Failed"},
                               "pw",
                               account_answer::refused},
                      ErrorRow{"no_account_service", {"--no-accounts"}, "pw", account_answer::refused}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
