// Device identity and realms against the substitute service on a private
// bus. The realms are computed once per process, and every test runs in a
// process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/internal.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/test_clock.h"

using namespace http_auth;
using test_support::LogCapture;
using test_support::PrivateBus;

namespace {

// The trailing space matters to expect_log: used alone, this text accepts whatever error message
// follows it. With more text appended that does not end in a space, as in timed_out, the whole
// line must match.
const std::string get_failed = "Tessaline.Get failed with message ";
const std::string bad_shape = "Failed to unpack reply from Tessaline";
const std::string no_key = "Failed to unpack property from reply";
const std::string no_serial = "Failed to get serial number: ";
const std::string no_brand = "Failed to get brand name: ";
const std::string no_bus = "Failed to connect to system message bus: ";
const std::string unknown =
    "Device identity unknown: no realm to offer; asking the device-information service again every 3 s";
// Brand and serial number are spelled out here, so this line matches only when the service was
// started with exactly Example and 0123456789AB.
const std::string known = "Device identity known: brand Example, serial number 0123456789AB";
const std::string timed_out = get_failed + "Timeout was reached";

// A file that does not exist reads as empty text rather than as an error. The hung-service test
// relies on this when it polls the call log before the service has written to it.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string value_or_none(gchar *value) {
  if (value == nullptr) {
    return "<none>";
  }
  std::string text = value;
  g_free(value);
  return text;
}

// The captured lines must be exactly these, in order. A line ending in ": "
// or " " stands for every line that starts with it: the rest is the bus's or
// the system's own error text.
void expect_log(const LogCapture &log, const std::vector<std::string> &expected) {
  std::vector<std::string> lines = log.lines();
  // A wrong count ends this function here, so the loop below never indexes past either list. The
  // calling test itself carries on.
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &want = expected[i];
    // Only the final space is tested. For example, no_serial ends in ": " and is compared as a
    // prefix, while no_key ends in a letter and must match in full. An rfind from position 0 can
    // match at the start of the line and nowhere else.
    if (!want.empty() && want.back() == ' ') {
      EXPECT_EQ(lines[i].rfind(want, 0), 0u) << "line " << i << ": " << lines[i];
    } else {
      EXPECT_EQ(lines[i], want) << "line " << i;
    }
  }
}

// ---- device_info_get: one call per row, the service restarted per row ----

struct InfoRow {
  const char *what;
  std::vector<std::string> service_args;  // empty: no service on the bus
  const char *property;
  // An empty string here is a real expected answer, as in the "empty value" row; only null means
  // that the call must return nothing.
  const char *value;  // null: none expected
  std::vector<std::string> log;
};

// One bus serves the whole table, and the service is replaced or stopped before each query, so no
// row depends on the service arguments of the row before it.
TEST(DeviceInfo, AnswersAndEveryFailureOfTheService) {
  const std::vector<std::string> good = {"--brand", "Example", "--serial", "0123456789AB"};
  // Works on a copy of the good arguments, so options added for one row do not leak into the next:
  // with({"--omit", "Brand"}) yields the four good arguments followed by those two.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = good;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const InfoRow rows[] = {
      {"brand", good, "Brand", "Example", {}},
      {"serial number", good, "SerialNumber", "0123456789AB", {}},
      {"empty value", {"--brand", "", "--serial", "1"}, "Brand", "", {}},
      {"unknown property", good, "Colour", nullptr, {no_key}},
      {"property left out", with({"--omit", "Brand"}), "Brand", nullptr, {no_key}},
      {"error reply",
       with({"--error", "org.freedesktop.DBus.Error.Failed"}),
       "Brand",
       nullptr,
       {get_failed + "GDBus.Error:org.freedesktop.DBus.Error.Failed: the substitute service was told to fail"}},
      {"dictionary of variants", with({"--reply-shape", "a{sv}"}), "Brand", nullptr, {bad_shape}},
      {"plain string", with({"--reply-shape", "s"}), "Brand", nullptr, {bad_shape}},
      {"array of strings", with({"--reply-shape", "as"}), "Brand", nullptr, {bad_shape}},
      {"empty tuple", with({"--reply-shape", "()"}), "Brand", nullptr, {bad_shape}},
      {"dictionary and more", with({"--reply-shape", "a{ss}s"}), "Brand", nullptr, {bad_shape}},
      {"no service", {}, "Brand", nullptr, {get_failed + "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "}},
  };
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  for (const auto &row : rows) {
    // Failures inside expect_log are reported at its own lines; the trace adds which row they
    // belong to.
    SCOPED_TRACE(row.what);
    if (row.service_args.empty()) {
      // The service of the previous row would otherwise still answer, and the ServiceUnknown error
      // of the "no service" row would not appear.
      bus.stop_service();
    } else {
      ASSERT_TRUE(bus.start_service(row.service_args));
    }
    // Created after the service is up and anew for each row, so it holds the lines of this one
    // query.
    LogCapture log;
    EXPECT_EQ(value_or_none(device_info_get(row.property)), row.value != nullptr ? row.value : "<none>");
    expect_log(log, row.log);
  }
}

TEST(DeviceInfo, SerialNumberIsEmptyTextWhenUnavailable) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service({"--serial", "SN-77", "--brand", "Example"}));
  const char *serial = device_serial_number();
  EXPECT_STREQ(serial, "SN-77");
  g_free(const_cast<char *>(serial));  // the test owns what the library keeps for good

  // Started again without a serial number. The lookup then returns empty text instead of null, and
  // two lines are logged: the first for the property missing from the reply, the second for the
  // serial number that could not be had.
  ASSERT_TRUE(bus.start_service({"--brand", "Example"}));
  LogCapture log;
  serial = device_serial_number();
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "");
  expect_log(log, {no_key, no_serial});
}

// The connection fails before any call is made, so the single expected line is the connection
// error, with no "Get failed" line after it. The changed environment variable stays set, which
// does no harm while each test has its own process.
TEST(DeviceInfo, NoBusToConnectTo) {
  // A bus address whose socket does not exist; no daemon is started.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/http_auth/bus", 1);
  LogCapture log;
  EXPECT_EQ(device_info_get("Brand"), nullptr);
  expect_log(log, {no_bus});
}

// ---- server_realm ----

TEST(ServerRealm, BuiltFromBrandAndSerialOnce) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  std::vector<std::string> args = PrivateBus::device_args("Example", "0123456789AB");
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));
  LogCapture log;

  const char *ws = server_realm(REALM_TYPE_WS);
  EXPECT_STREQ(ws, "Example_WS_0123456789AB");
  // Any type other than REALM_TYPE_WS selects the device realm; negative and extreme values show
  // that the type is not used as an unchecked index.
  for (int type : {0, 2, -1, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(server_realm(type), "Example_0123456789AB") << type;
    // Both sides are char pointers, so this compares addresses, not text: the same buffer must
    // come back whatever the type. The check on ws below works the same way.
    EXPECT_EQ(server_realm(type), server_realm(0)) << "one device realm buffer";
  }
  EXPECT_EQ(server_realm(REALM_TYPE_WS), ws);
  // One query per property, each asking for that property alone.
  EXPECT_EQ(read_file(calls), "SerialNumber\nBrand\n");

  // Fixed for the life of the process: a service that now answers other
  // values, or none at all, changes nothing.
  ASSERT_TRUE(bus.start_service(PrivateBus::device_args("Other", "999")));
  EXPECT_STREQ(server_realm(REALM_TYPE_WS), "Example_WS_0123456789AB");
  bus.stop_service();
  EXPECT_STREQ(server_realm(0), "Example_0123456789AB");
  EXPECT_EQ(read_file(calls), "SerialNumber\nBrand\n");
  expect_log(log, {});
}

// Counts whole lines equal to the given one, so a longer line that merely contains the text does
// not count.
size_t count_lines(const std::string &text, const std::string &line) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    count += l == line ? 1 : 0;
  }
  return count;
}

// A stop and a new start of the server keep the realms of the first use.
TEST(ServerRealm, KeptAcrossCloseAndInit) {
  REQUIRE_SANDBOX();
  test_support::Sandbox sandbox;
  sandbox.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\n");
  sandbox.write("/etc/apache2/basic_auth_passwd", "");
  sandbox.write("/etc/apache2/digest_auth_passwd", "");
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  std::vector<std::string> args = PrivateBus::device_args("Example", "0123456789AB");
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));

  char challenge[1024];
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  EXPECT_NE(std::strstr(challenge, "realm=\"Example_0123456789AB\""), nullptr) << challenge;
  ASSERT_EQ(http_auth_close_server(), HTTP_AUTH_OK);

  args = PrivateBus::device_args("Other", "999");
  // The second service gets the same call log, so a query made after the restart would show up as
  // a second "Brand" line, and the count of 1 below would fail.
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  EXPECT_NE(std::strstr(challenge, "realm=\"Example_0123456789AB\""), nullptr) << challenge;
  EXPECT_STREQ(server_realm(REALM_TYPE_WS), "Example_WS_0123456789AB");
  EXPECT_EQ(count_lines(read_file(calls), "Brand"), 1u) << read_file(calls);
  EXPECT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
}

// Threads that meet the first query under way learn at once that the realm
// is not known yet instead of waiting; the service is asked once.
TEST(ServerRealm, FirstUseFromManyThreadsFetchesOnce) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  std::vector<std::string> args = PrivateBus::device_args("Example", "0123456789AB");
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));

  constexpr int thread_count = 8;
  // A starting gate: each thread counts it down and spins until it reaches zero, so that the calls
  // to server_realm start as close together as possible and really compete for the first query.
  std::atomic<int> waiting{thread_count};
  std::atomic<int> wrong{0};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
        std::this_thread::yield();
      }
      for (int i = 0; i < 1000; ++i) {
        // Spreads the types over threads and rounds: thread 0 asks for 0, 1, 2, 0 and so on, while
        // thread 1 begins with 1. Both realms are therefore requested while the first query may
        // still be running.
        int type = (t + i) % 3;
        const char *want = type == REALM_TYPE_WS ? "Example_WS_0123456789AB" : "Example_0123456789AB";
        const char *realm = server_realm(type);
        // Null is a valid answer while another thread's query is under way, so it counts as
        // neither right nor wrong. A realm that is half built or of the other type would count as
        // wrong.
        if (realm != nullptr) {
          (std::string(realm) == want ? right : wrong).fetch_add(1);
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(right.load(), 0);
  EXPECT_STREQ(server_realm(0), "Example_0123456789AB");
  EXPECT_EQ(read_file(calls), "SerialNumber\nBrand\n");
}

struct RealmRow {
  const char *what;
  std::vector<std::string> service_args;  // empty: no service
  bool no_bus;
  // Empty means that server_realm must return null for both types, not that it returns empty text.
  std::string ws_realm;
  std::string device_realm;
  std::vector<std::string> log;
};

void PrintTo(const RealmRow &row, std::ostream *os) { *os << row.what; }

class ServerRealmCases : public ::testing::TestWithParam<RealmRow> {};

TEST_P(ServerRealmCases, RealmsAndMessages) {
  const RealmRow &row = GetParam();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  if (row.no_bus) {
    // Points the library at a socket that does not exist. This has to happen before the first
    // server_realm call, which is the one that connects.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.dir() + "/no-such-socket").c_str(), 1);
  } else if (!row.service_args.empty()) {
    ASSERT_TRUE(bus.start_service(row.service_args));
  }
  // Set before the first query, because the wait until the next one is measured on this clock. The
  // steps further down then land exactly one second before the retry time and on it.
  test_support::set_clock(5000);
  LogCapture log;
  const char *ws = server_realm(REALM_TYPE_WS);
  // In the failing rows this second call comes at the same clock time and must not ask again; that
  // is why their logs hold the three lines of one failed query and not six.
  const char *device = server_realm(0);
  if (row.ws_realm.empty()) {
    // A failed or incomplete query is not kept: the realm stays unknown.
    EXPECT_EQ(ws, nullptr);
    EXPECT_EQ(device, nullptr);
  } else {
    ASSERT_NE(ws, nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ws, row.ws_realm);
    EXPECT_EQ(device, row.device_realm);
  }
  expect_log(log, row.log);
  // Not asked again before the retry time, and then without a word more
  // while it still fails.
  log.clear();
  test_support::advance_clock(identity_retry_seconds - 1);
  // Compares "is unknown" with "should be unknown", so the same check serves both kinds of row: a
  // known realm has to stay known, a missing one has to stay missing.
  EXPECT_EQ(server_realm(REALM_TYPE_WS) == nullptr, row.ws_realm.empty());
  test_support::advance_clock(1);
  EXPECT_EQ(server_realm(REALM_TYPE_WS) == nullptr, row.ws_realm.empty());
  expect_log(log, {});
  test_support::reset_clock();
}

// The lengths are chosen around the limit of 56. 30 + 4 + 22 for "_WS_" gives exactly 56. 40 + 4 +
// 30 gives 74, cut to forty B, "_WS_" and twelve S; the device realm of 71 keeps fifteen S after
// its underscore.
const std::string b40(40, 'B');
const std::string s30(30, 'S');
const std::string b30(30, 'B');
const std::string s22(22, 'S');

// The last argument names each test after its row. GoogleTest accepts only letters, digits and
// underscores there, and the names must be unique, so the row names contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    , ServerRealmCases,
    ::testing::Values(
        // 56 characters fit whole; longer realms keep their first 56.
        RealmRow{"fits_exactly", PrivateBus::device_args(b30, s22), false, b30 + "_WS_" + s22, b30 + "_" + s22, {}},
        RealmRow{"cut_at_56",
                 PrivateBus::device_args(b40, s30),
                 false,
                 (b40 + "_WS_" + s30).substr(0, 56),
                 (b40 + "_" + s30).substr(0, 56),
                 {}},
        // Empty realms: unknown, asked again later.
        RealmRow{"no_bus", {}, true, "", "", {no_bus, no_serial, unknown}},
        RealmRow{"no_service", {}, false, "", "", {get_failed, no_serial, unknown}},
        RealmRow{
            "error_reply",
            {"--brand", "Example", "--serial", "1", "--error", "org.freedesktop.DBus.Error.NoMemory"},
            false,
            "",
            "",
            {get_failed + "GDBus.Error:org.freedesktop.DBus.Error.NoMemory: the substitute service was told to fail",
             no_serial, unknown}},
        RealmRow{"wrong_shape",
                 {"--brand", "Example", "--serial", "1", "--reply-shape", "a{sv}"},
                 false,
                 "",
                 "",
                 {bad_shape, no_serial, unknown}},
        RealmRow{"brand_missing",
                 {"--serial", "0123456789AB", "--omit", "Brand"},
                 false,
                 "",
                 "",
                 {no_key, no_brand, unknown}},
        RealmRow{"serial_missing",
                 {"--brand", "Example", "--omit", "SerialNumber"},
                 false,
                 "",
                 "",
                 {no_key, no_serial, unknown}}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace

namespace {

using steady = std::chrono::steady_clock;

// Measures real elapsed time on the steady clock, which the settable test clock does not move.
double seconds_since(steady::time_point start) { return std::chrono::duration<double>(steady::now() - start).count(); }

// The service appears after the first use: the realm is learnt on the first
// use after the retry time, and the end of the episode is logged.
TEST(IdentityRecovery, ServiceThatAppearsLate) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  test_support::set_clock(7000);
  LogCapture log;
  EXPECT_EQ(server_realm(0), nullptr);
  // This call asks the service by itself and is not held back by the retry time, so it logs its
  // own failure: the second get_failed and no_serial pair in the list at the end.
  EXPECT_EQ(device_serial_number(), std::string()) << "the nonce seed's serial: empty while unknown";
  ASSERT_TRUE(bus.start_device_service("Example", "0123456789AB"));
  EXPECT_EQ(server_realm(0), nullptr) << "not asked again before the retry time";
  // The service is already up, yet the realm is learnt only after this step; moving the clock is
  // what allows the next query.
  test_support::advance_clock(identity_retry_seconds);
  const char *realm = server_realm(0);
  ASSERT_NE(realm, nullptr);
  EXPECT_STREQ(realm, "Example_0123456789AB");
  EXPECT_STREQ(server_realm(REALM_TYPE_WS), "Example_WS_0123456789AB");
  EXPECT_STREQ(device_serial_number(), "0123456789AB") << "the serial the realms were built from";
  expect_log(log, {get_failed, no_serial, unknown, get_failed, no_serial, known});
  test_support::reset_clock();
}

// A service that never answers costs one call's timeout, waited without
// the library lock; other threads meanwhile learn at once that the realm is
// unknown.
TEST(IdentityConcurrency, HungServiceIsAskedWithoutTheLockWithinTheBound) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  ASSERT_TRUE(bus.start_service({"--brand", "Example", "--serial", "0123456789AB", "--hang", "--call-log", calls}));
  LogCapture log;
  std::atomic<bool> querying{true};
  double took = 0;
  // A non-null start value, so that the later check for null proves that the thread stored the
  // result of its call. Both this and the time taken are plain variables, read only after the
  // join.
  const char *queried = "not yet";
  std::thread querier([&] {
    auto start = steady::now();
    queried = server_realm(REALM_TYPE_WS);
    took = seconds_since(start);
    querying.store(false);
  });
  // The service has the call: the query is under way.
  auto deadline = steady::now() + std::chrono::seconds(2);
  // Bounded by the deadline, so a service that never receives the call makes the test fail at the
  // next check instead of hanging it.
  while (read_file(calls).empty() && steady::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_file(calls), "SerialNumber\n");
  int lock_taken = 0;
  int answered_at_once = 0;
  double slowest = 0;
  while (querying.load()) {
    // try_lock never blocks, so this probe cannot itself wait for the query. The lock is released
    // again before server_realm is called.
    if (http_auth_mutex.try_lock()) {
      http_auth_mutex.unlock();
      ++lock_taken;
    }
    auto start = steady::now();
    if (server_realm(0) == nullptr) {
      ++answered_at_once;
    }
    slowest = std::max(slowest, seconds_since(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  querier.join();
  EXPECT_EQ(queried, nullptr);
  EXPECT_GE(took, 1.9) << "the call waits out its timeout";
  // With a timeout of at least 1.9 s per call, asking for the brand as well would take 3.8 s or
  // more, far above this bound.
  EXPECT_LE(took, 2.6) << "a query whose first call failed asks no more";
  EXPECT_GT(lock_taken, 20) << "the lock stays free during the query";
  // Each round should both get the lock and see an unknown realm, so the two counts agree. That
  // includes a last round overlapping the end of the query, since a failed query leaves the realm
  // unknown.
  EXPECT_EQ(answered_at_once, lock_taken);
  EXPECT_LT(slowest, 0.5) << "nobody waits for the query of another thread";
  expect_log(log, {timed_out, no_serial, unknown});
}

// The challenge and the password update say that the realm is unknown
// instead of offering or storing one that can never be used.
TEST(IdentityRecovery, ChallengeAndUpdateRefuseWhileUnknown) {
  REQUIRE_SANDBOX();
  test_support::Sandbox sandbox;
  sandbox.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\n");
  sandbox.write("/etc/apache2/basic_auth_passwd", "");
  sandbox.write("/etc/apache2/digest_auth_passwd", "");
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_TRUE(bus.start_service(
      {"--brand", "Example", "--serial", "0123456789AB", "--error", "org.freedesktop.DBus.Error.Failed"}));
  test_support::set_clock(9000);
  // Starting the server succeeds although the service only returns errors; the unknown realm shows
  // up later, in the calls that need it.
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  // Filled beforehand to show that a refused challenge leaves the caller's buffer as it was.
  char challenge[1024] = "untouched";
  EXPECT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_NOT_FOUND);
  EXPECT_STREQ(challenge, "untouched");
  EXPECT_EQ(http_auth_server_update_passwd_digest("zed", "secret", 0, PASSWD_ADD), HTTP_AUTH_NOT_FOUND);
  // Removing a user is refused as well as adding one, and with the same code, so a caller sees the
  // unknown realm and not a missing user.
  EXPECT_EQ(http_auth_server_update_passwd_digest("zed", nullptr, 0, PASSWD_REMOVE), HTTP_AUTH_NOT_FOUND);
  EXPECT_EQ(sandbox.read("/etc/apache2/digest_auth_passwd"), "") << "nothing written";

  ASSERT_TRUE(bus.start_device_service("Example", "0123456789AB"));
  test_support::advance_clock(identity_retry_seconds);
  // The same running server now offers its challenge, with no close and new start in between.
  ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  EXPECT_NE(std::strstr(challenge, "Digest realm=\"Example_0123456789AB\""), nullptr) << challenge;
  EXPECT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
  test_support::reset_clock();
}

}  // namespace
