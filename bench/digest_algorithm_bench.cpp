// One Digest verification through the request entry with each algorithm, in
// one server that offers all three, side by side in one run: the cost of
// answering SHA-256 (or SHA-512-256) instead of MD5. Beside them, the hash
// work alone: the request digest and the rspauth of each algorithm.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/internal.h"
#include "http_auth.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/openssl_text.h"
#include "support/sandbox.h"

namespace {

namespace model = server_client_model;
using http_auth::digest_algorithm;

constexpr char realm[] = "Example_0123456789AB";
constexpr char user[] = "alice";
constexpr char password[] = "alice-digest";
constexpr char uri[] = "/cgi-bin/status.cgi?page=network";
constexpr char cnonce[] = "0a4f113b";
constexpr unsigned int batch = 4096;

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

std::string new_nonce() {
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  if (http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS) != HTTP_AUTH_OK) {
    return {};
  }
  return model::quoted_param(text, "nonce");
}

// Made ahead, outside the timed part: a batch per nonce, each with the next
// nonce count.
std::vector<std::string> make_batch(const algorithm_case &c, const std::string &nonce) {
  const std::string ha1 = h(c, std::string(user) + ":" + realm + ":" + password);
  const std::string ha2 = h(c, std::string("GET:") + uri);
  std::vector<std::string> requests;
  requests.reserve(batch);
  for (unsigned int nc = 1; nc <= batch; ++nc) {
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nc);
    const std::string response = h(c, ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
    requests.push_back(std::string("Digest username=\"") + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                       "\", uri=\"" + uri + "\", algorithm=" + c.name + ", qop=auth, nc=" + count + ", cnonce=\"" +
                       cnonce + "\", response=\"" + response + "\"");
  }
  return requests;
}

void BM_digest_verification_by_algorithm(benchmark::State &state) {
  const algorithm_case &c = cases[state.range(0)];
  std::vector<std::string> requests = make_batch(c, new_nonce());
  unsigned int next = 0;
  char info[512];
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      requests = make_batch(c, new_nonce());
      next = 0;
      state.ResumeTiming();
    }
    int status = http_auth_server_auth_user(requests[next++].c_str(), "GET", 0, info, sizeof info);
    if (status != HTTP_AUTH_OK) {
      state.SkipWithError(http_auth_translated_error(status));
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  state.SetLabel(c.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_digest_verification_by_algorithm)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The hash work of one verification: the request digest and the rspauth.
void BM_digest_computations_by_algorithm(benchmark::State &state) {
  const algorithm_case &c = cases[state.range(0)];
  unsigned char ha1[http_auth::max_hash_size];
  char key[http_auth::hash_text_capacity];
  if (http_auth::compute_ha1(c.algorithm, user, realm, password, ha1) != HTTP_AUTH_OK ||
      http_auth::compute_session_key({c.algorithm, false}, ha1, "", "", key) != HTTP_AUTH_OK) {
    state.SkipWithError("HA1");
    return;
  }
  const std::string nonce = "0001e240Y123456" + std::string(32, 'a');
  char response[http_auth::hash_text_capacity];
  char rspauth[http_auth::hash_text_capacity];
  for (auto _ : state) {
    int a = http_auth::compute_request_digest(c.algorithm, key, nonce.c_str(), "00000001", cnonce, "auth", "GET", uri,
                                              nullptr, response);
    int b = http_auth::compute_request_digest(c.algorithm, key, nonce.c_str(), "00000001", cnonce, "auth", "", uri,
                                              nullptr, rspauth);
    if (a != HTTP_AUTH_OK || b != HTTP_AUTH_OK) {
      state.SkipWithError("digest");
      break;
    }
    benchmark::DoNotOptimize(response);
    benchmark::DoNotOptimize(rspauth);
  }
  state.SetLabel(c.name);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_digest_computations_by_algorithm)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

std::string file_line(const algorithm_case &c) {
  return std::string(user) + ":" + realm + ":" + h(c, std::string(user) + ":" + realm + ":" + password) + "\n";
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  test_support::Sandbox sandbox;
  test_support::PrivateBus bus;
  if (!test_support::Sandbox::available() || !bus.start_device_service("Example", "0123456789AB")) {
    std::fprintf(stderr, "no sandbox or no private bus\n");
    return 1;
  }
  sandbox.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\nDIGEST_ALGORITHMS=SHA-256,SHA-512-256,MD5\n");
  sandbox.write("/etc/apache2/basic_auth_passwd", "");
  sandbox.write("/etc/apache2/digest_auth_passwd", file_line(cases[0]));
  sandbox.write("/etc/apache2/digest_auth_passwd.sha256", file_line(cases[1]));
  sandbox.write("/etc/apache2/digest_auth_passwd.sha512-256", file_line(cases[2]));
  // A parameters file of the size the web server writes, as in the other
  // verification benchmark.
  std::string parameters;
  for (int i = 0; i < 24; ++i) {
    parameters += "Define SETTING_" + std::to_string(i) + " value" + std::to_string(i) + "\n";
  }
  sandbox.write("/run/apache2/parameters.conf", parameters);
  if (http_auth_init_server(0) != HTTP_AUTH_OK || std::strcmp(http_auth::server_realm(0), realm) != 0) {
    std::fprintf(stderr, "server did not start with the expected realm\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  static_cast<void>(http_auth_close_server());
  return 0;
}
