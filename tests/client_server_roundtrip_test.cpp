// The library's client against the library's server in one process: the
// server's challenge goes to the client, the client's header line to the
// server, the server's Authentication-Info back to the client. Both sides
// run for real (sandbox files, the substitute device service on a private
// bus); the test only carries the texts and checks them with OpenSSL.
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_expect.h"
#include "http_auth.h"
#include "support/dbus_harness.h"
#include "support/log_capture.h"
#include "support/openssl_text.h"
#include "support/sandbox.h"
#include "support/test_clock.h"

namespace {

using client_expect::md5_hex;

constexpr char serial[] = "0123456789AB";
constexpr char device_realm[] = "Example_0123456789AB";
constexpr char ws_realm[] = "Example_WS_0123456789AB";
constexpr char user[] = "alice";
constexpr char password[] = "alice-digest";
constexpr char basic_password[] = "alice-basic";
constexpr char ws_user[] = "webuser@example.com";
constexpr char ws_password[] = "ws-secret";
constexpr char uri[] = "/cgi-bin/status?x=1";
constexpr long start_uptime = 100000;

using test_support::base64;

std::string crypt_hash(const std::string &secret) {
  struct crypt_data data {};
  const char *hash = crypt_r(secret.c_str(), "$5$rounds=1000$roundtripsalt$", &data);
  return hash == nullptr ? std::string() : std::string(hash);
}

// The value of name="..." in a header text, or "" (the test's own reading,
// not the library's readers).
std::string quoted(const std::string &text, const std::string &name) {
  size_t at = text.find(" " + name + "=\"");
  if (at == std::string::npos) {
    return "";
  }
  size_t start = at + name.size() + 3;
  return text.substr(start, text.find('"', start) - start);
}

std::string bare(const std::string &text, const std::string &name) {
  size_t at = text.find(", " + name + "=");
  if (at == std::string::npos) {
    return "";
  }
  size_t start = at + name.size() + 3;
  size_t end = text.find(',', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    sandbox_ = std::make_unique<test_support::Sandbox>();
    bus_ = std::make_unique<test_support::PrivateBus>();
    ASSERT_TRUE(bus_->start_device_service("Example", serial));
    test_support::set_clock(start_uptime);
    sandbox_->write("/etc/apache2/basic_auth_passwd", std::string(user) + ":" + crypt_hash(basic_password) + "\n");
    sandbox_->write("/etc/apache2/digest_auth_passwd",
                    std::string(user) + ":" + device_realm + ":" +
                        md5_hex(std::string(user) + ":" + device_realm + ":" + password) + "\n" + base64(ws_user) +
                        ":" + ws_realm + ":" + md5_hex(std::string(ws_user) + ":" + ws_realm + ":" + ws_password) +
                        "\n");
    sandbox_->write("/run/apache2/parameters.conf", "Define HTTPS_ENABLED yes\n");
  }

  void TearDown() override {
    static_cast<void>(http_auth_close_server());
    test_support::reset_clock();
  }

  void start(const std::string &config, unsigned int flags = 0) const {
    sandbox_->write("/etc/conf.d/http_auth", config);
    ASSERT_EQ(http_auth_init_server(flags), HTTP_AUTH_OK);
  }

  static std::string challenge(int realm_type = 0, int refused = HTTP_AUTH_BAD_CREDENTIALS) {
    char text[1024] = {};
    EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, realm_type, refused), HTTP_AUTH_OK);
    return text;
  }

  static std::string answer(const std::string &challenge_text, const std::string *info) {
    char out[2048] = {};
    const char *auth_info = info == nullptr ? nullptr : info->c_str();
    EXPECT_EQ(http_auth_client_auth_req(challenge_text.c_str(), auth_info, uri, "GET", out, sizeof out), HTTP_AUTH_OK);
    return out;
  }

  struct verdict {
    int status;
    std::string info;
  };
  static verdict judge(const std::string &authorization, int realm_type = 0) {
    char info[1024] = {};
    int status = http_auth_server_auth_user(authorization.c_str(), "GET", realm_type, info, sizeof info);
    return {status, info};
  }

  // The server's rspauth for the client's line, computed here: the digest
  // of the request with an empty method.
  static std::string expected_rspauth(const std::string &line, const std::string &who, const std::string &secret) {
    std::string realm = quoted(line, "realm");
    std::string ha1 = md5_hex(who + ":" + realm + ":" + secret);
    std::string ha2 = md5_hex(std::string(":") + uri);
    std::string qop = quoted(line, "qop");
    if (qop.empty()) {
      return md5_hex(ha1 + ":" + quoted(line, "nonce") + ":" + ha2);
    }
    return md5_hex(ha1 + ":" + quoted(line, "nonce") + ":" + bare(line, "nc") + ":" + quoted(line, "cnonce") + ":" +
                   qop + ":" + ha2);
  }

  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::PrivateBus> bus_;
};

// Accepted, accepted again under the same nonce, then past three quarters
// of the nonce's lifetime the server hands out a nextnonce, which the client
// takes up with a fresh count and is accepted under.
TEST_F(RoundTrip, DigestFollowsNextnonce) {
  start("AUTHENTICATION_POLICY=basic_digest\n");
  ASSERT_EQ(http_auth_init_client(user, password, nullptr, nullptr), HTTP_AUTH_OK);
  const std::string offer = challenge();
  // Both schemes are offered; the client answers with Digest.
  ASSERT_NE(offer.find("Basic realm="), std::string::npos) << offer;
  const std::string first_nonce = quoted(offer, "nonce");
  ASSERT_EQ(first_nonce.size(), 47u);

  std::string line = answer(offer, nullptr);
  ASSERT_EQ(line.rfind("Authorization: Digest realm=\"" + std::string(device_realm) + "\"", 0), 0u) << line;
  EXPECT_EQ(bare(line, "nc"), "00000001");
  verdict v = judge(line);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  EXPECT_EQ(quoted(v.info, "rspauth"), expected_rspauth(line, user, password));
  EXPECT_EQ(quoted(v.info, "nextnonce"), "");

  line = answer(offer, &v.info);
  EXPECT_EQ(quoted(line, "nonce"), first_nonce);
  EXPECT_EQ(bare(line, "nc"), "00000002");
  v = judge(line);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  EXPECT_EQ(quoted(v.info, "nextnonce"), "");

  // Lifetime 120 s at this population: past 90 s a nextnonce is due.
  test_support::advance_clock(91);
  line = answer(offer, &v.info);
  EXPECT_EQ(bare(line, "nc"), "00000003");
  v = judge(line);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  const std::string next = quoted(v.info, "nextnonce");
  ASSERT_EQ(next.size(), 47u) << v.info;
  char uptime_hex[16];
  std::snprintf(uptime_hex, sizeof uptime_hex, "%08lx", static_cast<unsigned long>(start_uptime + 91));
  EXPECT_EQ(next.substr(0, 8), uptime_hex);

  line = answer(offer, &v.info);
  EXPECT_EQ(quoted(line, "nonce"), next);
  EXPECT_EQ(bare(line, "nc"), "00000001");
  v = judge(line);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  EXPECT_EQ(quoted(v.info, "rspauth"), expected_rspauth(line, user, password));
  EXPECT_EQ(quoted(v.info, "nextnonce"), "");

  line = answer(offer, &v.info);
  EXPECT_EQ(quoted(line, "nonce"), next);
  EXPECT_EQ(bare(line, "nc"), "00000002");
  EXPECT_EQ(judge(line).status, HTTP_AUTH_OK) << line;
}

// A nonce past its lifetime is refused as stale; the stale challenge's new
// nonce differs from the client's, which starts over with it.
TEST_F(RoundTrip, StaleNonceAnsweredAgain) {
  start("AUTHENTICATION_POLICY=digest\n");
  ASSERT_EQ(http_auth_init_client(user, password, nullptr, nullptr), HTTP_AUTH_OK);
  const std::string offer = challenge();
  verdict v = judge(answer(offer, nullptr));
  ASSERT_EQ(v.status, HTTP_AUTH_OK);

  test_support::advance_clock(121);
  std::string line = answer(offer, &v.info);
  EXPECT_EQ(bare(line, "nc"), "00000002");
  ASSERT_EQ(judge(line).status, HTTP_AUTH_STALE_NONCE);

  const std::string again = challenge(0, HTTP_AUTH_STALE_NONCE);
  ASSERT_NE(again.find("stale=TRUE"), std::string::npos) << again;
  line = answer(again, nullptr);
  EXPECT_EQ(quoted(line, "nonce"), quoted(again, "nonce"));
  EXPECT_EQ(bare(line, "nc"), "00000001");
  EXPECT_EQ(judge(line).status, HTTP_AUTH_OK) << line;
}

// Without qop the exchange takes the RFC 2069 form: no count, no cnonce; an
// accepted request gets no Authentication-Info until a nextnonce is due.
TEST_F(RoundTrip, DigestWithoutQop) {
  start("QOP=no\nAUTHENTICATION_POLICY=digest\n", HTTP_AUTH_QOP_FROM_CONFIG);
  ASSERT_EQ(http_auth_init_client(user, password, nullptr, nullptr), HTTP_AUTH_OK);
  const std::string offer = challenge();
  ASSERT_EQ(offer.find("qop"), std::string::npos) << offer;
  std::string line = answer(offer, nullptr);
  EXPECT_EQ(line.find("cnonce"), std::string::npos) << line;
  verdict v = judge(line);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  EXPECT_EQ(v.info, "");

  test_support::advance_clock(91);
  v = judge(answer(offer, &v.info));
  ASSERT_EQ(v.status, HTTP_AUTH_OK);
  const std::string next = quoted(v.info, "nextnonce");
  ASSERT_EQ(next.size(), 47u) << v.info;
  line = answer(offer, &v.info);
  EXPECT_EQ(quoted(line, "nonce"), next);
  v = judge(line);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  EXPECT_EQ(v.info, "");
}

// A -sess form offered by the server's own challenge: the client answers it
// and signs in under that nonce request after request, keeping the cnonce
// its session key was made with, and the server proves itself each time.
TEST_F(RoundTrip, SessRequestsInARow) {
  for (const char *config : {"AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=MD5-sess\n",
                             "AUTHENTICATION_POLICY=basic_digest\nDIGEST_ALGORITHMS=md5-sess,MD5\n"}) {
    SCOPED_TRACE(config);
    static_cast<void>(http_auth_close_server());
    start(config);
    ASSERT_EQ(http_auth_init_client(user, password, nullptr, nullptr), HTTP_AUTH_OK);
    const std::string offer = challenge();
    ASSERT_EQ(offer.rfind("WWW-Authenticate: Digest realm=", 0), 0u) << offer;
    ASSERT_EQ(bare(offer, "algorithm").substr(0, 8), "MD5-sess") << offer;
    const std::string nonce = quoted(offer, "nonce");
    const std::string *info = nullptr;
    verdict v;
    std::string first_cnonce;
    for (int request = 1; request <= 3; ++request) {
      SCOPED_TRACE("request " + std::to_string(request));
      const std::string line = answer(offer, info);
      EXPECT_EQ(bare(line, "algorithm"), "MD5-sess") << line;
      EXPECT_EQ(quoted(line, "nonce"), nonce);
      EXPECT_EQ(bare(line, "nc"), "0000000" + std::to_string(request));
      const std::string cnonce = quoted(line, "cnonce");
      if (request == 1) {
        first_cnonce = cnonce;
      }
      EXPECT_EQ(cnonce, first_cnonce);
      // The session key, made here from the first cnonce.
      const std::string key =
          md5_hex(md5_hex(std::string(user) + ":" + device_realm + ":" + password) + ":" + nonce + ":" + first_cnonce);
      const std::string rspauth = md5_hex(key + ":" + nonce + ":" + bare(line, "nc") + ":" + cnonce +
                                          ":auth:" + md5_hex(std::string(":") + uri));
      v = judge(line);
      ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
      EXPECT_EQ(quoted(v.info, "rspauth"), rspauth) << v.info;
      EXPECT_EQ(http_auth_client_check_auth_info(v.info.c_str(), HTTP_AUTH_CLIENT_ORIGIN), HTTP_AUTH_OK) << v.info;
      info = &v.info;
    }
  }
}

// The web-service realm: its users are stored under their Base64 names, and
// the client answers with the plain name.
TEST_F(RoundTrip, WebServiceRealm) {
  start("AUTHENTICATION_POLICY=basic\n");
  ASSERT_EQ(http_auth_init_client(ws_user, ws_password, nullptr, nullptr), HTTP_AUTH_OK);
  const std::string offer = challenge(REALM_TYPE_WS);
  ASSERT_EQ(quoted(offer, "realm"), ws_realm);
  std::string line = answer(offer, nullptr);
  verdict v = judge(line, REALM_TYPE_WS);
  ASSERT_EQ(v.status, HTTP_AUTH_OK) << line;
  EXPECT_EQ(quoted(v.info, "rspauth"), expected_rspauth(line, ws_user, ws_password));
  EXPECT_EQ(judge(answer(offer, &v.info), REALM_TYPE_WS).status, HTTP_AUTH_OK);
}

struct CredentialRow {
  const char *name;
  const char *config;
  const char *password;
  const char *scheme;  // of the client's answer
  int status;
};

// Each policy's challenge answered with the right and with a wrong password.
TEST_F(RoundTrip, RightAndWrongPasswords) {
  const CredentialRow rows[] = {
      {"Digest, right password", "AUTHENTICATION_POLICY=digest\n", password, "Digest", HTTP_AUTH_OK},
      {"Digest, wrong password", "AUTHENTICATION_POLICY=digest\n", "guess", "Digest", HTTP_AUTH_BAD_CREDENTIALS},
      {"Basic, right password", "AUTHENTICATION_POLICY=basic\n", basic_password, "Basic", HTTP_AUTH_OK},
      {"Basic, wrong password", "AUTHENTICATION_POLICY=basic\n", "guess", "Basic", HTTP_AUTH_BAD_USER_NAME},
      {"Basic and Digest offered, Digest answered", "AUTHENTICATION_POLICY=basic_digest\n", password, "Digest",
       HTTP_AUTH_OK},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    start(row.config);
    ASSERT_EQ(http_auth_init_client(user, row.password, nullptr, nullptr), HTTP_AUTH_OK);
    std::string line = answer(challenge(), nullptr);
    EXPECT_EQ(line.rfind(std::string("Authorization: ") + row.scheme + " ", 0), 0u) << line;
    verdict v = judge(line);
    EXPECT_EQ(v.status, row.status) << line;
    static_cast<void>(http_auth_close_server());
  }
}

}  // namespace
