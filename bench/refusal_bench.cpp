// What a refusal costs through the request entry, side by side: an unknown
// user against a known user with a wrong secret, for each scheme. The two
// must cost the same, or one request tells whether a user exists. The Basic
// hashes are what the device's tools write (yescrypt at libxcrypt's default
// cost, bcrypt as htpasswd -B writes it); the Digest refusals include the
// pause after a wrong response.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_auth.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/sandbox.h"

namespace {

namespace model = server_client_model;

constexpr char realm[] = "Example_0123456789AB";
constexpr char uri[] = "/cgi-bin/status.cgi?page=network";

std::string nonce;

std::string make_hash(const char *prefix, unsigned long count, const std::string &password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  const char *hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return hash != nullptr ? hash : "";
}

void refuse_loop(benchmark::State &state, const std::string &authorization, int expected) {
  char info[512];
  for (auto _ : state) {
    int status = http_auth_server_auth_user(authorization.c_str(), "GET", 0, info, sizeof info);
    if (status != expected) {
      state.SkipWithError(http_auth_translated_error(status));
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

std::string digest_guess(const std::string &user) {
  model::digest_fields f;
  f.user = user;
  f.realm = realm;
  f.nonce = nonce;
  f.uri = uri;
  f.qop = "auth";
  f.nc = "00000001";
  f.cnonce = "0a4f113b";
  f.response = model::request_digest(model::ha1(user, realm, "a guess"), nonce, f.nc, f.cnonce, f.qop, "GET", uri);
  return model::digest_value(f);
}

void BM_refusal_basic_unknown_user(benchmark::State &state) {
  refuse_loop(state, model::basic_value("mallory", "a guess"), HTTP_AUTH_BAD_USER_NAME);
}
void BM_refusal_basic_wrong_password(benchmark::State &state) {
  refuse_loop(state, model::basic_value("alice", "a guess"), HTTP_AUTH_BAD_USER_NAME);
}
void BM_refusal_digest_unknown_user(benchmark::State &state) {
  refuse_loop(state, digest_guess("mallory"), HTTP_AUTH_BAD_CREDENTIALS);
}
void BM_refusal_digest_wrong_response(benchmark::State &state) {
  refuse_loop(state, digest_guess("alice"), HTTP_AUTH_BAD_CREDENTIALS);
}

// Alternated, so that a change of machine load meets both of a pair.
BENCHMARK(BM_refusal_basic_unknown_user)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_refusal_basic_wrong_password)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_refusal_digest_unknown_user)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_refusal_digest_wrong_response)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  test_support::Sandbox sandbox;
  test_support::PrivateBus bus;
  if (!test_support::Sandbox::available() || !bus.start_device_service("Example", "0123456789AB")) {
    std::fprintf(stderr, "no sandbox or no private bus\n");
    return 1;
  }
  sandbox.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\n");
  // The first hash sets the dummy's method and cost; alice's is the same kind.
  sandbox.write("/etc/apache2/basic_auth_passwd", "admin:" + make_hash("$y$", 0, "admin password") +
                                                      "\nalice:" + make_hash("$y$", 0, "alice password") +
                                                      "\nbob:" + make_hash("$2y$", 5, "bob password") + "\n");
  sandbox.write("/etc/apache2/digest_auth_passwd",
                model::digest_file_line("bob", realm, "bob-digest") + model::digest_file_line("alice", realm, "x"));
  sandbox.write("/run/apache2/parameters.conf", "Define HTTPS_ENABLED yes\n");
  if (http_auth_init_server(0) != HTTP_AUTH_OK || std::strcmp(http_auth::server_realm(0), realm) != 0) {
    std::fprintf(stderr, "server did not start with the expected realm\n");
    return 1;
  }
  char text[512];
  if (http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS) != HTTP_AUTH_OK) {
    return 1;
  }
  nonce = model::quoted_param(text, "nonce");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  static_cast<void>(http_auth_close_server());
  return 0;
}
