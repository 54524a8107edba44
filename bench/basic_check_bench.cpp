// Basic password checks from 1 to 8 threads. The hashes are the cheapest
// that the schemes allow (sha256crypt with 1000 rounds, yescrypt cost 1), so
// that the figures show how far the library lets checks run in parallel;
// real hashes cost more per check and scale the same way. The last
// benchmark holds the library lock around each check, as a check that kept
// the lock through crypt would: it shows what the reentrant crypt gains.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_server.h"
#include "server/internal.h"
#include "support/sandbox.h"

namespace {

constexpr int user_count = 8;

std::string user_name(const char *scheme, int i) { return std::string(scheme) + std::to_string(i); }

void check_loop(benchmark::State &state, const char *scheme, bool under_lock) {
  // Each thread its own user, so that the list walk is not what is measured.
  const std::string user = user_name(scheme, state.thread_index() % user_count);
  const char *password = "benchmark password";
  for (auto _ : state) {
    int result;
    if (under_lock) {
      http_auth::library_lock lock;
      result = http_auth::check_basic_password(user.c_str(), password);
    } else {
      result = http_auth::check_basic_password(user.c_str(), password);
    }
    if (result != HTTP_AUTH_OK) {
      state.SkipWithError("the check refused the right password");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_basic_check_sha256crypt(benchmark::State &state) { check_loop(state, "sha256_", false); }
void BM_basic_check_yescrypt(benchmark::State &state) { check_loop(state, "yescrypt_", false); }
void BM_basic_check_sha256crypt_serialised(benchmark::State &state) { check_loop(state, "sha256_", true); }

BENCHMARK(BM_basic_check_sha256crypt)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_basic_check_yescrypt)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_basic_check_sha256crypt_serialised)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!test_support::Sandbox::available()) {
    std::fprintf(stderr, "basic_check_bench needs a sandbox build (HTTP_AUTH_ROOT relative)\n");
    return 1;
  }
  test_support::Sandbox sandbox;
  std::string text;
  for (int i = 0; i < user_count; ++i) {
    text += user_name("sha256_", i) + ":" + bench_support::crypt_hash("$5$", 1000, "benchmark password") + "\n";
    text += user_name("yescrypt_", i) + ":" + bench_support::crypt_hash("$y$", 1, "benchmark password") + "\n";
  }
  sandbox.write("/etc/apache2/basic_auth_passwd", text);
  if (http_auth::load_basic_users() != 0) {
    std::fprintf(stderr, "cannot load the Basic list\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  http_auth::free_basic_users();
  return 0;
}
