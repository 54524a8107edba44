// Device identity and realms against the substitute service on a private
// bus. The realms are computed once per process, and every test runs in a
// process of its own.
#include <gtest/gtest.h>

#include <atomic>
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

using namespace http_auth;
using test_support::LogCapture;
using test_support::PrivateBus;

namespace {

const std::string get_failed = "Tessaline.Get failed with message ";
const std::string bad_shape = "Failed to unpack reply from Tessaline";
const std::string no_key = "Failed to unpack property from reply";
const std::string no_serial = "Failed to get serial number: ";
const std::string no_brand = "Failed to get brand name: ";
const std::string no_bus = "Failed to connect to system message bus: ";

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
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &want = expected[i];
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
  const char *value;  // null: none expected
  std::vector<std::string> log;
};

TEST(DeviceInfo, AnswersAndEveryFailureOfTheService) {
  const std::vector<std::string> good = {"--brand", "Example", "--serial", "0123456789AB"};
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
    SCOPED_TRACE(row.what);
    if (row.service_args.empty()) {
      bus.stop_service();
    } else {
      ASSERT_TRUE(bus.start_service(row.service_args));
    }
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

  ASSERT_TRUE(bus.start_service({"--brand", "Example"}));
  LogCapture log;
  serial = device_serial_number();
  ASSERT_NE(serial, nullptr);
  EXPECT_STREQ(serial, "");
  expect_log(log, {no_key, no_serial});
}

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
  for (int type : {0, 2, -1, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(server_realm(type), "Example_0123456789AB") << type;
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
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));
  ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, 0, HTTP_AUTH_BAD_CREDENTIALS), HTTP_AUTH_OK);
  EXPECT_NE(std::strstr(challenge, "realm=\"Example_0123456789AB\""), nullptr) << challenge;
  EXPECT_STREQ(server_realm(REALM_TYPE_WS), "Example_WS_0123456789AB");
  EXPECT_EQ(count_lines(read_file(calls), "Brand"), 1u) << read_file(calls);
  EXPECT_EQ(http_auth_close_server(), HTTP_AUTH_OK);
}

TEST(ServerRealm, FirstUseFromManyThreadsFetchesOnce) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string calls = bus.dir() + "/calls";
  std::vector<std::string> args = PrivateBus::device_args("Example", "0123456789AB");
  args.insert(args.end(), {"--call-log", calls});
  ASSERT_TRUE(bus.start_service(args));

  constexpr int thread_count = 8;
  std::atomic<int> waiting{thread_count};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
        std::this_thread::yield();
      }
      for (int i = 0; i < 1000; ++i) {
        int type = (t + i) % 3;
        const char *want = type == REALM_TYPE_WS ? "Example_WS_0123456789AB" : "Example_0123456789AB";
        if (std::string(server_realm(type)) != want) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(read_file(calls), "SerialNumber\nBrand\n");
}

struct RealmRow {
  const char *what;
  std::vector<std::string> service_args;  // empty: no service
  bool no_bus;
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
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.dir() + "/no-such-socket").c_str(), 1);
  } else if (!row.service_args.empty()) {
    ASSERT_TRUE(bus.start_service(row.service_args));
  }
  LogCapture log;
  EXPECT_EQ(server_realm(REALM_TYPE_WS), row.ws_realm);
  EXPECT_EQ(server_realm(0), row.device_realm);
  expect_log(log, row.log);
  // A failed query is not retried.
  log.clear();
  EXPECT_EQ(server_realm(REALM_TYPE_WS), row.ws_realm);
  expect_log(log, {});
}

const std::string b40(40, 'B');
const std::string s30(30, 'S');
const std::string b30(30, 'B');
const std::string s22(22, 'S');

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
        RealmRow{"no_bus", {}, true, "_WS_", "_", {no_bus, no_serial, no_bus, no_brand}},
        RealmRow{"no_service", {}, false, "_WS_", "_", {get_failed, no_serial, get_failed, no_brand}},
        RealmRow{"error_reply",
                 {"--brand", "Example", "--serial", "1", "--error", "org.freedesktop.DBus.Error.NoMemory"},
                 false,
                 "_WS_",
                 "_",
                 {get_failed, no_serial, get_failed, no_brand}},
        RealmRow{"wrong_shape",
                 {"--brand", "Example", "--serial", "1", "--reply-shape", "a{sv}"},
                 false,
                 "_WS_",
                 "_",
                 {bad_shape, no_serial, bad_shape, no_brand}},
        RealmRow{"brand_missing",
                 {"--serial", "0123456789AB", "--omit", "Brand"},
                 false,
                 "_WS_0123456789AB",
                 "_0123456789AB",
                 {no_key, no_brand}},
        RealmRow{"serial_missing",
                 {"--brand", "Example", "--omit", "SerialNumber"},
                 false,
                 "Example_WS_",
                 "Example_",
                 {no_key, no_serial}}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
