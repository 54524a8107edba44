// A running server in a sandbox: configuration, the two password files and
// the web server's parameters file, with the realms served by the substitute
// device service on a private bus. Shared by the request, Digest and
// challenge tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <string>
#include <thread>

#include "http_auth.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/library_lock.h"
#include "support/sandbox.h"
#include "support/test_clock.h"

namespace server_requests_test {

namespace model = server_client_model;

inline constexpr char brand[] = "Example";
inline constexpr char serial[] = "0123456789AB";
inline constexpr char device_realm[] = "Example_0123456789AB";
inline constexpr char ws_realm[] = "Example_WS_0123456789AB";

inline constexpr char config_path[] = "/etc/conf.d/http_auth";
inline constexpr char basic_path[] = "/etc/apache2/basic_auth_passwd";
inline constexpr char digest_path[] = "/etc/apache2/digest_auth_passwd";
inline constexpr char parameters_path[] = "/run/apache2/parameters.conf";

using test_support::library_lock_free_elsewhere;

struct account {
  const char *user;
  const char *password;
};
// Digest users of the device realm, one of the web-service realm, and the
// Basic users (the Basic password of alice differs from her Digest one).
inline constexpr account digest_alice{"alice", "alice-digest"};
inline constexpr account digest_bob{"bob", "bob-digest"};
inline constexpr account ws_user{"webuser@example.com", "ws-secret"};
inline constexpr account basic_alice{"alice", "alice-basic"};
inline constexpr account basic_carol{"carol", "pa:ss:word"};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    sandbox_ = std::make_unique<test_support::Sandbox>();
    bus_ = std::make_unique<test_support::PrivateBus>();
    ASSERT_TRUE(bus_->start_device_service(brand, serial));
    ASSERT_STREQ(http_auth::server_realm(0), device_realm);
    ASSERT_STREQ(http_auth::server_realm(REALM_TYPE_WS), ws_realm);
    test_support::set_clock(100000);
    write_config("basic_digest", "");
    write_basic_file({basic_alice, basic_carol});
    write_digest_file();
    sandbox_->write(parameters_path, "Define HTTPS_ENABLED yes\n");
  }

  void TearDown() override {
    static_cast<void>(http_auth_close_server());
    test_support::reset_clock();
  }

  void write_config(const std::string &policy, const std::string &qop) const {
    std::string text;
    if (!qop.empty()) {
      text += "QOP=" + qop + "\n";
    }
    if (!policy.empty()) {
      text += "AUTHENTICATION_POLICY=" + policy + "\n";
    }
    sandbox_->write(config_path, text);
  }

  void write_basic_file(std::initializer_list<account> users) const {
    std::string text;
    for (const account &a : users) {
      text += std::string(a.user) + ":" + model::crypt_hash(a.password) + "\n";
    }
    sandbox_->write(basic_path, text);
  }

  void write_digest_file(const std::string &extra = "") const {
    sandbox_->write(digest_path, model::digest_file_line(digest_alice.user, device_realm, digest_alice.password) +
                                     model::digest_file_line(digest_bob.user, device_realm, digest_bob.password) +
                                     model::digest_file_line(ws_user.user, ws_realm, ws_user.password) + extra);
  }

  // Starts the server on the files as they are now.
  void start(unsigned int flags = 0) const { ASSERT_EQ(http_auth_init_server(flags), HTTP_AUTH_OK); }

  static std::string challenge(int realm_type, int refused_status = HTTP_AUTH_BAD_CREDENTIALS) {
    char text[1024] = {};
    EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, realm_type, refused_status), HTTP_AUTH_OK);
    return text;
  }

  static std::string fresh_nonce(int realm_type = 0) { return model::quoted_param(challenge(realm_type), "nonce"); }

  // A Digest Authorization value that a correct client sends for this
  // request; qop empty gives the RFC 2069 form without nc and cnonce.
  static model::digest_fields digest_request(const account &who, const std::string &realm, const std::string &nonce,
                                             const std::string &nc, const std::string &qop = "auth",
                                             const std::string &method = "GET", const std::string &uri = "/index.html",
                                             const std::string &cnonce = "0a4f113b") {
    model::digest_fields f;
    f.user = who.user;
    f.realm = realm;
    f.nonce = nonce;
    f.uri = uri;
    f.qop = qop;
    f.nc = qop.empty() ? "" : nc;
    f.cnonce = qop.empty() ? "" : cnonce;
    f.response =
        model::request_digest(model::ha1(who.user, realm, who.password), nonce, f.nc, f.cnonce, qop, method, uri);
    return f;
  }

  // The rspauth a correct server returns for that request.
  static std::string rspauth(const account &who, const model::digest_fields &f) {
    return model::request_digest(model::ha1(who.user, f.realm, who.password), f.nonce, f.nc, f.cnonce, f.qop, "",
                                 f.uri);
  }

  struct verdict {
    int status;
    std::string info;
  };
  static verdict authenticate(const std::string &authorization, const char *method = "GET", int realm_type = 0,
                              unsigned int info_capacity = 1024) {
    std::string info(info_capacity == 0 ? 1 : info_capacity, 'x');
    info.back() = '\0';
    int status = http_auth_server_auth_user(authorization.c_str(), method, realm_type, info.data(), info_capacity);
    return {status, info.c_str()};
  }

  std::unique_ptr<test_support::Sandbox> sandbox_;
  std::unique_ptr<test_support::PrivateBus> bus_;
};

}  // namespace server_requests_test
