// The client's answers as a host makes them: a Basic header (encoded once
// per registration), a Digest answer under a nonce in use (count, cnonce,
// response), a Digest answer that follows a nextnonce (the session key made
// again), and Digest answers from several threads at once, which the
// library lock serialises.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "device_bus_main.h"
#include "http_auth.h"

namespace {

constexpr char digest_challenge[] =
    "Digest realm=\"Example_0123456789AB\", nonce=\"0001e240Y123456d41d8cd98f00b204e9800998ecf8427e\", "
    "stale=FALSE, qop=\"auth\"";
constexpr char md5_sess_challenge[] =
    "Digest realm=\"Example_0123456789AB\", nonce=\"0001e240Y123456d41d8cd98f00b204e9800998ecf8427e\", "
    "algorithm=MD5-sess, qop=\"auth\"";
constexpr char next_info[] =
    "Authentication-Info: nextnonce=\"0001e25aY654321900150983cd24fb0d6963f7d28e17f72\", qop=auth, "
    "rspauth=\"6629fae49393a05397450978507c4ef1\", cnonce=\"1234\", nc=00000001";
constexpr char uri[] = "/cgi-bin/config.cgi?page=network";

void registered() {
  if (http_auth_init_client("admin", "correct horse battery staple", "proxyuser", "proxy secret") != 0) {
    std::abort();
  }
}

void BM_basic_answer(benchmark::State &state) {
  registered();
  char out[512];
  for (auto _ : state) {
    int status =
        http_auth_client_auth_req("Basic realm=\"Example_0123456789AB\"", nullptr, uri, "GET", out, sizeof out);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_basic_answer);

void BM_digest_same_nonce(benchmark::State &state) {
  if (state.thread_index() == 0) {
    registered();
  }
  char out[1024];
  for (auto _ : state) {
    int status = http_auth_client_auth_req(digest_challenge, nullptr, uri, "GET", out, sizeof out);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_digest_same_nonce)->ThreadRange(1, 4)->UseRealTime();

void BM_digest_nextnonce_md5_sess(benchmark::State &state) {
  registered();
  char out[1024];
  for (auto _ : state) {
    int status = http_auth_client_auth_req(md5_sess_challenge, next_info, uri, "GET", out, sizeof out);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_digest_nextnonce_md5_sess);

// One answer under a nonce in use for each hash of RFC 7616, side by side in
// one run: the same challenge but for its algorithm.
void BM_digest_same_nonce_by_algorithm(benchmark::State &state) {
  static constexpr const char *challenges[] = {
      "Digest realm=\"Example_0123456789AB\", nonce=\"0001e240Y123456d41d8cd98f00b204e9800998ecf8427e\", "
      "algorithm=MD5, qop=\"auth\"",
      "Digest realm=\"Example_0123456789AB\", nonce=\"0001e240Y123456d41d8cd98f00b204e9800998ecf8427e\", "
      "algorithm=SHA-256, qop=\"auth\"",
      "Digest realm=\"Example_0123456789AB\", nonce=\"0001e240Y123456d41d8cd98f00b204e9800998ecf8427e\", "
      "algorithm=SHA-512-256, qop=\"auth\"",
  };
  static constexpr const char *labels[] = {"MD5", "SHA-256", "SHA-512-256"};
  const char *challenge = challenges[state.range(0)];
  registered();
  char out[1024];
  for (auto _ : state) {
    int status = http_auth_client_auth_req(challenge, nullptr, uri, "GET", out, sizeof out);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_digest_same_nonce_by_algorithm)->DenseRange(0, 2);

}  // namespace

// The first qop answer asks the device service for the serial number.
int main(int argc, char **argv) { return bench_support::run_with_device_bus(argc, argv); }
