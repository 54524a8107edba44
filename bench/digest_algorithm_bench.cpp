// One Digest verification through the request entry with each algorithm, in
// one server that offers all three, side by side in one run: the cost of
// answering SHA-256 (or SHA-512-256) instead of MD5. Beside them, the hash
// work alone: the request digest and the rspauth of each algorithm.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_server.h"
#include "crypto/internal.h"
#include "http_auth.h"
#include "support/openssl_text.h"

namespace {

using bench_support::password;
using bench_support::realm;
using bench_support::user;
using http_auth::digest_algorithm;

constexpr char uri[] = "/cgi-bin/status.cgi?page=network";
constexpr char cnonce[] = "0a4f113b";

struct algorithm_case {
  const char *name;
  const char *openssl_name;
  digest_algorithm algorithm;
};
const algorithm_case cases[] = {
    {"MD5", "MD5", digest_algorithm::md5},
    {"SHA-256", "SHA256", digest_algorithm::sha_256},
    {"SHA-512-256", "SHA512-256", digest_algorithm::sha_512_256},
};

std::string h(const algorithm_case &c, const std::string &text) {
  return test_support::hex_digest(c.openssl_name, text);
}

// The answer to nonce with count nc, by algorithm c.
std::string answer(const algorithm_case &c, const std::string &ha1, const std::string &ha2, const std::string &nonce,
                   unsigned int nc) {
  char count[9];
  std::snprintf(count, sizeof count, "%08x", nc);
  const std::string response = h(c, ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
  return std::string("Digest username=\"") + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
         uri + "\", algorithm=" + c.name + ", qop=auth, nc=" + count + ", cnonce=\"" + cnonce + "\", response=\"" +
         response + "\"";
}

void BM_digest_verification_by_algorithm(benchmark::State &state) {
  const algorithm_case &c = cases[state.range(0)];
  const std::string ha1 = h(c, std::string(user) + ":" + realm + ":" + password);
  const std::string ha2 = h(c, std::string("GET:") + uri);
  bench_support::verify_in_batches(
      state, [&](const std::string &nonce, unsigned int nc) { return answer(c, ha1, ha2, nonce, nc); });
  state.SetLabel(c.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_digest_verification_by_algorithm)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The user's HA1 text under c's algorithm, the key both digests begin with.
bool key_of(const algorithm_case &c, char (&key)[http_auth::hash_text_capacity]) {
  unsigned char ha1[http_auth::max_hash_size];
  return http_auth::compute_ha1(c.algorithm, user, realm, password, ha1) == HTTP_AUTH_OK &&
         http_auth::compute_session_key({c.algorithm, false}, ha1, "", "", key) == HTTP_AUTH_OK;
}

// Times compute(key, nonce, response, rspauth), the hash work of one
// verification, under the algorithm of the benchmark's argument.
template <typename Compute>
void time_digest_pair(benchmark::State &state, Compute compute) {
  const algorithm_case &c = cases[state.range(0)];
  char key[http_auth::hash_text_capacity];
  if (!key_of(c, key)) {
    state.SkipWithError("HA1");
    return;
  }
  const std::string nonce = "0001e240Y123456" + std::string(32, 'a');
  char response[http_auth::hash_text_capacity];
  char rspauth[http_auth::hash_text_capacity];
  for (auto _ : state) {
    if (!compute(c.algorithm, key, nonce, response, rspauth)) {
      state.SkipWithError("digest");
      break;
    }
    benchmark::DoNotOptimize(response);
    benchmark::DoNotOptimize(rspauth);
  }
  state.SetLabel(c.name);
  state.SetItemsProcessed(state.iterations());
}

// The request digest and the rspauth, each hashed whole.
void BM_digest_computations_by_algorithm(benchmark::State &state) {
  time_digest_pair(state, [](http_auth::digest_algorithm algorithm, const char *key, const std::string &nonce,
                             char *response, char *rspauth) {
    return http_auth::compute_request_digest(algorithm, key, nonce.c_str(), "00000001", cnonce, "auth", "GET", uri,
                                             nullptr, response) == HTTP_AUTH_OK &&
           http_auth::compute_request_digest(algorithm, key, nonce.c_str(), "00000001", cnonce, "auth", "", uri,
                                             nullptr, rspauth) == HTTP_AUTH_OK;
  });
}
BENCHMARK(BM_digest_computations_by_algorithm)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The same two values as the verification makes them: their common
// beginning hashed once, then finished with each HA2.
void BM_digest_computations_shared_prefix_by_algorithm(benchmark::State &state) {
  time_digest_pair(state, [](http_auth::digest_algorithm algorithm, const char *key, const std::string &nonce,
                             char *response, char *rspauth) {
    http_auth::request_digest_prefix prefix;
    return prefix.begin(algorithm, key, nonce, "00000001", cnonce, "auth") == HTTP_AUTH_OK &&
           prefix.finish("GET", uri, nullptr, response) == HTTP_AUTH_OK &&
           prefix.finish("", uri, nullptr, rspauth) == HTTP_AUTH_OK;
  });
}
BENCHMARK(BM_digest_computations_shared_prefix_by_algorithm)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

std::string file_line(const algorithm_case &c) {
  return std::string(user) + ":" + realm + ":" + h(c, std::string(user) + ":" + realm + ":" + password) + "\n";
}

}  // namespace

int main(int argc, char **argv) {
  return bench_support::run_with_server(
      argc, argv,
      {{"/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\n"},
       {"/etc/apache2/basic_auth_passwd", ""},
       {"/etc/apache2/digest_auth_passwd", file_line(cases[0])},
       {"/etc/apache2/digest_auth_passwd.sha256", file_line(cases[1])},
       {"/etc/apache2/digest_auth_passwd.sha512-256", file_line(cases[2])},
       // As in the other verification benchmark.
       {"/run/apache2/parameters.conf", bench_support::web_server_parameters()}});
}
