// What a refusal costs through the request entry, side by side: an unknown
// user against a known user with a wrong secret, for each scheme. The two
// must cost the same, or one request tells whether a user exists. The Basic
// hashes are what the device's tools write (yescrypt at libxcrypt's default
// cost, bcrypt as htpasswd -B writes it); the Digest refusals include the
// pause after a wrong response.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_server.h"
#include "http_auth.h"
#include "server_client_model.h"

namespace {

namespace model = server_client_model;
using bench_support::crypt_hash;
using bench_support::realm;

constexpr char uri[] = "/cgi-bin/status.cgi?page=network";

std::string nonce;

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

std::string digest_guess(const char *user) {
  return bench_support::digest_answer(user, "a guess", uri, nonce, 1, "0a4f113b");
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
  // The first hash sets the dummy's method and cost; alice's is the same kind.
  const std::string basic_users = "admin:" + crypt_hash("$y$", 0, "admin password") +
                                  "\nalice:" + crypt_hash("$y$", 0, "alice password") +
                                  "\nbob:" + crypt_hash("$2y$", 5, "bob password") + "\n";
  return bench_support::run_with_server(
      argc, argv,
      {{"/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=basic_digest\n"},
       {"/etc/apache2/basic_auth_passwd", basic_users},
       {"/etc/apache2/digest_auth_passwd",
        model::digest_file_line("bob", realm, "bob-digest") + model::digest_file_line("alice", realm, "x")},
       {"/run/apache2/parameters.conf", "Define HTTPS_ENABLED yes\n"}},
      [] {
        nonce = bench_support::challenge_nonce();
        return !nonce.empty();
      });
}
