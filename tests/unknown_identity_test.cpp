// Requests while the device identity is unknown (the device-information
// service answers only errors): through the public header, every header a
// request may carry, in both realm types and with every Digest algorithm
// offered, gets a status; nothing is accepted that needs the realm, and the
// challenge says that the realm is not known yet.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http_auth.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/sandbox.h"
#include "support/test_clock.h"

namespace {

namespace model = server_client_model;

// The realms the device will have once its identity is known: the password
// files were written by then, or copied from another device.
constexpr char device_realm[] = "Example_0123456789AB";
constexpr char ws_realm[] = "Example_WS_0123456789AB";
constexpr char nonce[] = "000186a0000000000000000000000000000000000000000";

std::string digest_header(const std::string &realm, const std::string &algorithm = "", const std::string &extra = "") {
  model::digest_fields f;
  f.user = "alice";
  f.realm = realm;
  f.nonce = nonce;
  f.uri = "/index.html";
  f.qop = "auth";
  f.nc = "00000001";
  f.cnonce = "0a4f113b";
  f.algorithm = algorithm;
  f.response =
      model::request_digest(model::ha1("alice", realm, "alice-digest"), f.nonce, f.nc, f.cnonce, f.qop, "GET", f.uri);
  return model::digest_value(f) + extra;
}

struct configuration {
  const char *name;
  const char *text;
};
const configuration md5_only{"md5", "AUTHENTICATION_POLICY=basic_digest\n"};
const configuration every_algorithm{
    "every_algorithm",
    "AUTHENTICATION_POLICY=basic_digest\nDIGEST_ALGORITHMS=SHA-512-256,SHA-256,MD5\nAUTH_CHARSET=UTF-8\n"};

// The status of each row in the device realm (realm type 0) and in the
// web-service realm (1), with MD5 alone offered and with every algorithm.
struct request_row {
  const char *name;
  std::string authorization;
  int device_md5;
  int device_every;
  int ws_md5;
  int ws_every;
};

// A Digest answer that names a realm cannot be checked against the realm
// the server does not know yet.
constexpr int unknown = HTTP_AUTH_NOT_FOUND;
constexpr int refused = HTTP_AUTH_BAD_CREDENTIALS;

const request_row rows[] = {
    {"empty", "", HTTP_AUTH_BAD_INPUT, HTTP_AUTH_BAD_INPUT, HTTP_AUTH_BAD_INPUT, HTTP_AUTH_BAD_INPUT},
    // Basic needs no realm: its check goes on, in the device realm only.
    {"basic_good", model::basic_value("alice", "alice-basic"), HTTP_AUTH_OK, HTTP_AUTH_OK, refused, refused},
    {"basic_wrong", model::basic_value("alice", "wrong"), HTTP_AUTH_BAD_USER_NAME, HTTP_AUTH_BAD_USER_NAME, refused,
     refused},
    {"basic_line", "Authorization: " + model::basic_value("alice", "alice-basic"), HTTP_AUTH_OK, HTTP_AUTH_OK, refused,
     refused},
    {"digest_device_realm", digest_header(device_realm), unknown, unknown, unknown, unknown},
    {"digest_ws_realm", digest_header(ws_realm), unknown, unknown, unknown, unknown},
    {"digest_line", "Authorization: " + digest_header(device_realm), unknown, unknown, unknown, unknown},
    {"digest_empty_realm", digest_header(""), unknown, unknown, unknown, unknown},
    {"digest_md5", digest_header(device_realm, "MD5"), unknown, unknown, unknown, unknown},
    // Beyond MD5 the algorithm is judged first when several are offered.
    {"digest_sha256", digest_header(device_realm, "SHA-256"), unknown, unknown, unknown, unknown},
    {"digest_sha512_256", digest_header(device_realm, "SHA-512-256"), unknown, unknown, unknown, unknown},
    // A session form of an offered algorithm is the same algorithm.
    {"digest_md5_sess", digest_header(device_realm, "MD5-sess"), unknown, unknown, unknown, unknown},
    {"digest_sha256_sess", digest_header(device_realm, "SHA-256-sess"), unknown, unknown, unknown, unknown},
    {"digest_unknown_algorithm", digest_header(device_realm, "XYZ"), unknown, refused, unknown, refused},
    // An unknown user hash takes the path of a wrong answer, which meets the
    // unknown realm like any other.
    {"digest_userhash", digest_header(device_realm, "SHA-256", ", userhash=true"), unknown, unknown, unknown, unknown},
    {"digest_ext_user",
     "Digest username*=UTF-8''%C3%A4lice, realm=\"" + std::string(device_realm) + "\", nonce=\"" + nonce +
         "\", uri=\"/index.html\", qop=auth, nc=00000001, cnonce=\"ab\", response=\"0123\"",
     refused, unknown, refused, unknown},
    {"digest_no_realm",
     "Digest username=\"alice\", nonce=\"" + std::string(nonce) + "\", uri=\"/index.html\", response=\"00\"", refused,
     refused, refused, refused},
    {"digest_bare", "Digest", refused, refused, refused, refused},
    {"other_scheme", "Negotiate abc", refused, refused, refused, refused},
};

void PrintTo(const configuration &config, std::ostream *out) { *out << config.name; }
void PrintTo(const request_row &row, std::ostream *out) { *out << row.name; }

class UnknownIdentityTest : public ::testing::TestWithParam<std::tuple<configuration, request_row>> {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    const configuration &config = std::get<0>(GetParam());
    sandbox_ = std::make_unique<test_support::Sandbox>();
    bus_ = std::make_unique<test_support::PrivateBus>();
    sandbox_->write("/etc/conf.d/http_auth", config.text);
    sandbox_->write("/etc/apache2/basic_auth_passwd", "alice:" + model::crypt_hash("alice-basic") + "\n");
    sandbox_->write("/etc/apache2/digest_auth_passwd", model::digest_file_line("alice", device_realm, "alice-digest") +
                                                           model::digest_file_line("web", ws_realm, "web-secret"));
    ASSERT_TRUE(bus_->ok());
    ASSERT_TRUE(bus_->start_service(
        {"--brand", "Example", "--serial", "0123456789AB", "--error", "org.freedesktop.DBus.Error.Failed"}));
    test_support::set_clock(100000);
    ASSERT_EQ(http_auth_init_server(0), HTTP_AUTH_OK);
  }
  void TearDown() override {
    static_cast<void>(http_auth_close_server());
    test_support::reset_clock();
  }

  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::PrivateBus> bus_;
};

TEST_P(UnknownIdentityTest, EveryRequestGetsAStatus) {
  const auto &[config, row] = GetParam();
  const bool md5 = std::strcmp(config.name, md5_only.name) == 0;
  const char *authorization = row.authorization.c_str();
  for (int realm_type : {0, REALM_TYPE_WS, 2}) {
    SCOPED_TRACE(realm_type);
    const bool ws = realm_type == REALM_TYPE_WS;
    const int expected = ws ? (md5 ? row.ws_md5 : row.ws_every) : (md5 ? row.device_md5 : row.device_every);

    char info[2048] = "untouched";
    EXPECT_EQ(http_auth_server_auth_user(authorization, "GET", realm_type, info, sizeof info), expected);
    if (expected != HTTP_AUTH_BAD_INPUT) {
      EXPECT_STREQ(info, "");
    }

    int scheme = -1;
    char user[HTTP_AUTH_USER_CAPACITY] = "untouched";
    EXPECT_EQ(
        http_auth_server_authenticate(authorization, "GET", realm_type, info, sizeof info, &scheme, user, sizeof user),
        expected);
    EXPECT_STREQ(user, expected == HTTP_AUTH_OK ? "alice" : "");

    // The refusal cannot be answered with a challenge yet.
    char challenge[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY] = "untouched";
    EXPECT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, realm_type, expected), HTTP_AUTH_NOT_FOUND);
    EXPECT_STREQ(challenge, "untouched");

    // The whole decision: a refusal has no challenge to send, so the client
    // is asked to come back; Basic goes on working. The decision takes the
    // header's value only: a whole line is no credentials there.
    const bool accepted = expected == HTTP_AUTH_OK && row.authorization.rfind("Authorization", 0) != 0;
    int http_status = 0;
    char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY] = "untouched";
    int decided = http_auth_server_decide("GET", "/index.html", authorization, realm_type, "192.0.2.7", &http_status,
                                          &scheme, user, sizeof user, headers, sizeof headers);
    if (accepted) {
      EXPECT_EQ(decided, HTTP_AUTH_OK);
      EXPECT_EQ(http_status, 200);
      EXPECT_STREQ(headers, "");
      EXPECT_STREQ(user, "alice");
    } else {
      EXPECT_EQ(decided, HTTP_AUTH_NOT_FOUND);
      EXPECT_EQ(http_status, 503);
      EXPECT_STREQ(headers, "Retry-After: 3");
      EXPECT_STREQ(user, "");
    }
    char realm[64] = "untouched";
    EXPECT_EQ(http_auth_server_realm(realm_type, realm, sizeof realm), HTTP_AUTH_NOT_FOUND);
    EXPECT_STREQ(realm, "");
  }
}

// The uri is the request's own fault, whatever the server knows; the target
// counts for nothing else.
TEST_P(UnknownIdentityTest, DigestUriOfAnotherTargetIsABadRequest) {
  const auto &[config, row] = GetParam();
  const bool digest_uri =
      row.authorization.rfind("Digest", 0) == 0 && row.authorization.find("uri=\"/index.html\"") != std::string::npos;
  const bool md5 = std::strcmp(config.name, md5_only.name) == 0;
  const bool accepted =
      (md5 ? row.device_md5 : row.device_every) == HTTP_AUTH_OK && row.authorization.rfind("Authorization", 0) != 0;
  int http_status = 0;
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY] = "untouched";
  int result = http_auth_server_decide("GET", "/other.html", row.authorization.c_str(), 0, nullptr, &http_status,
                                       nullptr, nullptr, 0, headers, sizeof headers);
  if (digest_uri) {
    EXPECT_EQ(result, HTTP_AUTH_BAD_INPUT);
    EXPECT_EQ(http_status, 400);
    EXPECT_STREQ(headers, "");
  } else {
    EXPECT_EQ(result, accepted ? HTTP_AUTH_OK : HTTP_AUTH_NOT_FOUND);
    EXPECT_EQ(http_status, accepted ? 200 : 503);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, UnknownIdentityTest,
                         ::testing::Combine(::testing::Values(md5_only, every_algorithm), ::testing::ValuesIn(rows)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
