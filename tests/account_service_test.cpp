// The bounded call of the account service: a service that hangs costs the
// caller the timeout, calls beyond the limit in flight are refused at once,
// each condition is logged when it starts and when it ends.
#include <gtest/gtest.h>

#include <chrono>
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

  // The late call still counts: three more fill the limit, each waiting the
  // timeout in parallel, and the slow episode is not logged again.
  std::vector<timed_answer> more(account_calls_max - 1);
  std::vector<std::thread> threads;
  for (auto &slot : more) {
    threads.emplace_back([&slot] { slot = timed_ask("carol", "pw"); });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (const auto &answer : more) {
    EXPECT_EQ(answer.answer, account_answer::unavailable);
    EXPECT_LT(answer.seconds, 3.0);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{slow_line});

  for (int i = 0; i < 3; ++i) {
    timed_answer refused = timed_ask("carol", "pw");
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
