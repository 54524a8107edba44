// The cost of one Digest verification through the request entry and of one
// challenge, with 1 to 8 threads, beside the floor that the work cannot go
// below: the four MD5 computations of the response and rspauth (HA1 comes
// from the table) and the read of the web server's parameters file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/owners.h"
#include "crypto/internal.h"
#include "http_auth.h"
#include "http_auth_paths.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/sandbox.h"

namespace {

namespace model = server_client_model;

constexpr char realm[] = "Example_0123456789AB";
constexpr char user[] = "alice";
constexpr char password[] = "alice-digest";
constexpr char uri[] = "/cgi-bin/status.cgi?page=network";
constexpr char cnonce[] = "0a4f113b";

// Requests are made ahead, outside the timed part: a batch per nonce, each
// with the next nonce count.
constexpr unsigned int batch = 4096;

std::vector<std::string> make_batch(const std::string &nonce) {
  const std::string ha1 = model::ha1(user, realm, password);
  std::vector<std::string> requests;
  requests.reserve(batch);
  for (unsigned int nc = 1; nc <= batch; ++nc) {
    char count[9];
    std::snprintf(count, sizeof count, "%08x", nc);
    model::digest_fields f;
    f.user = user;
    f.realm = realm;
    f.nonce = nonce;
    f.uri = uri;
    f.qop = "auth";
    f.nc = count;
    f.cnonce = cnonce;
    f.response = model::request_digest(ha1, nonce, count, cnonce, "auth", "GET", uri);
    requests.push_back(model::digest_value(f));
  }
  return requests;
}

std::string new_nonce() {
  char text[512];
  if (http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS) != HTTP_AUTH_OK) {
    return {};
  }
  return model::quoted_param(text, "nonce");
}

void BM_digest_verification(benchmark::State &state) {
  std::vector<std::string> requests = make_batch(new_nonce());
  unsigned int next = 0;
  char info[512];
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      requests = make_batch(new_nonce());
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
  benchmark::Initialize(&argc, argv);
  // A sandbox tree and a private bus, as in the tests.
  test_support::Sandbox sandbox;
  test_support::PrivateBus bus;
  if (!test_support::Sandbox::available() || !bus.start_device_service("Example", "0123456789AB")) {
    std::fprintf(stderr, "no sandbox or no private bus\n");
    return 1;
  }
  sandbox.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\n");
  sandbox.write("/etc/apache2/basic_auth_passwd", "alice:" + model::crypt_hash("alice-basic") + "\n");
  sandbox.write("/etc/apache2/digest_auth_passwd",
                model::digest_file_line("bob", realm, "bob-digest") + model::digest_file_line(user, realm, password));
  // A parameters file of the size the web server writes.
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
