// The cost of one Digest verification through the request entry and of one
// challenge, with 1 to 8 threads, beside the floor that the work cannot go
// below: the four MD5 computations of the response and rspauth (HA1 comes
// from the table) and the read of the web server's parameters file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_server.h"
#include "core/owners.h"
#include "crypto/internal.h"
#include "http_auth.h"
#include "http_auth_paths.h"
#include "server_client_model.h"

namespace {

namespace model = server_client_model;
using bench_support::password;
using bench_support::realm;
using bench_support::user;

constexpr char uri[] = "/cgi-bin/status.cgi?page=network";
constexpr char cnonce[] = "0a4f113b";

void BM_digest_verification(benchmark::State &state) {
  bench_support::verify_in_batches(state, [](const std::string &nonce, unsigned int nc) {
    return bench_support::digest_answer(user, password, uri, nonce, nc, cnonce);
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_digest_verification)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_challenge(benchmark::State &state) {
  char text[512];
  // A challenge remembers nothing, so the store stays empty however many
  // are issued.
  for (auto _ : state) {
    int status = http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS);
    if (status != HTTP_AUTH_OK) {
      state.SkipWithError(http_auth_translated_error(status));
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_challenge)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// The floor of one verification: HA2 and the response, then HA2 and rspauth
// with an empty method, with the library's MD5.
void BM_floor_digest_computations(benchmark::State &state) {
  unsigned char ha1[http_auth::md5_digest_size];
  http_auth::digest_ha1(user, realm, password, ha1);
  char ha1_text[http_auth::digest_text_capacity];
  http_auth::md5_to_hex(ha1, ha1_text);
  const std::string nonce = "0001e240Y123456" + std::string(32, 'a');
  char response[http_auth::digest_text_capacity];
  char rspauth[http_auth::digest_text_capacity];
  for (auto _ : state) {
    http_auth::digest_response(ha1_text, nonce.c_str(), "00000001", cnonce, "auth", "GET", uri, nullptr, response);
    http_auth::digest_response(ha1_text, nonce.c_str(), "00000001", cnonce, "auth", "", uri, nullptr, rspauth);
    benchmark::DoNotOptimize(response);
    benchmark::DoNotOptimize(rspauth);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_digest_computations)->Threads(1)->Threads(8)->UseRealTime();

// The floor of the OIDC gate: open, read and close the parameters file.
void BM_floor_parameters_read(benchmark::State &state) {
  char line[1000];
  for (auto _ : state) {
    http_auth::unique_file stream(std::fopen(http_auth::paths::parameters_file, "re"));
    if (!stream) {
      state.SkipWithError("parameters file");
      break;
    }
    while (std::fgets(line, sizeof line, stream.get()) != nullptr) {
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_floor_parameters_read)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return bench_support::run_with_server(
      argc, argv,
      {{"/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\n"},
       {"/etc/apache2/basic_auth_passwd", "alice:" + model::crypt_hash("alice-basic") + "\n"},
       {"/etc/apache2/digest_auth_passwd",
        model::digest_file_line("bob", realm, "bob-digest") + model::digest_file_line(user, realm, password)},
       {"/run/apache2/parameters.conf", bench_support::web_server_parameters()}});
}
