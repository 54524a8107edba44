// Digest verifications in a process whose other threads update the password
// file in a loop, against the same without updates. An update writes and
// syncs the new file holding only the file lock, so the verifications should
// keep most of their rate. The length of each run is
// HTTP_AUTH_UPDATE_BENCH_SECONDS (default 3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_auth.h"
#include "passwd_update/fault_calls.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/dbus_harness.h"
#include "support/sandbox.h"

namespace {

namespace model = server_client_model;

constexpr char realm[] = "Example_0123456789AB";
constexpr char user[] = "alice";
constexpr char password[] = "alice-digest";
constexpr char uri[] = "/index.html";

double run_seconds() {
  const char *text = std::getenv("HTTP_AUTH_UPDATE_BENCH_SECONDS");
  double seconds = text != nullptr ? std::atof(text) : 3.0;
  return seconds > 0 ? std::min(seconds, 120.0) : 3.0;
}

std::string request(const std::string &nonce, unsigned int nc) {
  char count[9];
  std::snprintf(count, sizeof count, "%08x", nc);
  model::digest_fields f;
  f.user = user;
  f.realm = realm;
  f.nonce = nonce;
  f.uri = uri;
  f.qop = "auth";
  f.nc = count;
  f.cnonce = "5ccc069c";
  f.response = model::request_digest(model::ha1(user, realm, password), nonce, count, f.cnonce, "auth", "GET", uri);
  return model::digest_value(f);
}

void BM_VerificationsWhileUpdating(benchmark::State &state) {
  const int updaters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    char text[512];
    if (http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS) != HTTP_AUTH_OK) {
      state.SkipWithError("challenge");
      return;
    }
    std::string nonce = model::quoted_param(text, "nonce");
    std::atomic<bool> stop{false};
    std::atomic<long> updates{0};
    std::atomic<long> failed_updates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < updaters; ++t) {
      threads.emplace_back([&, t] {
        std::string name = "updater" + std::to_string(t);
        for (long i = 0; !stop.load(); ++i) {
          std::string pw = "password" + std::to_string(i);
          if (http_auth_server_update_passwd_digest(name.c_str(), pw.c_str(), 0, PASSWD_MODIFY) == HTTP_AUTH_OK) {
            ++updates;
          } else {
            ++failed_updates;
          }
        }
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(run_seconds());
    long verified = 0;
    long refused = 0;
    unsigned int nc = 0;
    char info[512];
    while (std::chrono::steady_clock::now() < end) {
      std::string header = request(nonce, ++nc);
      if (http_auth_server_auth_user(header.c_str(), "GET", 0, info, sizeof info) == HTTP_AUTH_OK) {
        ++verified;
      } else {
        ++refused;
      }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (std::thread &t : threads) {
      t.join();
    }
    state.SetIterationTime(seconds);
    state.counters["verifications_per_s"] = static_cast<double>(verified) / seconds;
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["updates_per_s"] = static_cast<double>(updates.load()) / seconds;
    state.counters["failed_updates"] = static_cast<double>(failed_updates.load());
  }
}
BENCHMARK(BM_VerificationsWhileUpdating)
    ->ArgName("updaters")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  test_support::Sandbox sandbox;
  test_support::PrivateBus bus;
  if (!test_support::Sandbox::available() || !bus.start_device_service("Example", "0123456789AB")) {
    std::fprintf(stderr, "no sandbox or no private bus\n");
    return 1;
  }
  fault_calls::reset();
  sandbox.write("/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\n");
  sandbox.write("/etc/apache2/basic_auth_passwd", "");
  sandbox.write("/etc/apache2/digest_auth_passwd", model::digest_file_line(user, realm, password));
  sandbox.write("/run/apache2/parameters.conf", "Define SETTING_0 value0\n");
  if (http_auth_init_server(0) != HTTP_AUTH_OK || std::strcmp(http_auth::server_realm(0), realm) != 0) {
    std::fprintf(stderr, "server did not start with the expected realm\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  static_cast<void>(http_auth_close_server());
  return 0;
}
