// Digest verifications in a process whose other threads update the password
// file in a loop, against the same without updates. An update writes and
// syncs the new file holding only the file lock, so the verifications should
// keep most of their rate. The length of each run is
// HTTP_AUTH_UPDATE_BENCH_SECONDS (default 3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "http_auth.h"
#include "passwd_update/fault_calls.h"

namespace {

using bench_support::password;
using bench_support::user;

constexpr char uri[] = "/index.html";

// Text that atof cannot read gives 0, so "abc" and "-5" both fall back to 3 seconds, while "500"
// is cut to 120.
double run_seconds() {
  const char *text = std::getenv("HTTP_AUTH_UPDATE_BENCH_SECONDS");
  double seconds = text != nullptr ? std::atof(text) : 3.0;
  return seconds > 0 ? std::min(seconds, 120.0) : 3.0;
}

// The calling thread verifies while the updater threads write; both rates are divided by the same
// measured time.
void BM_VerificationsWhileUpdating(benchmark::State &state) {
  const int updaters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::string nonce = bench_support::challenge_nonce();
    // Leaving here is simple because no thread has been started yet.
    if (nonce.empty()) {
      state.SkipWithError("challenge");
      return;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> updates{0};
    std::atomic<long> failed_updates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < updaters; ++t) {
      // The index is copied, as the loop changes it while threads start; the rest is shared by
      // reference and must outlive the join below.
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
      // The count rises before use, so the first answer carries 1 and none repeats a count under
      // the one nonce. Building the answer is part of the measured time.
      std::string header = bench_support::digest_answer(user, password, uri, nonce, ++nc, "5ccc069c");
      if (http_auth_server_auth_user(header.c_str(), "GET", 0, info, sizeof info) == HTTP_AUTH_OK) {
        ++verified;
      } else {
        ++refused;
      }
    }
    // Measured again because the last verification may run past the end, and before the join so
    // that waiting for updaters is not counted.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    // Destroying a joinable std::thread terminates the process, and the totals are final only
    // after the join.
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
// Zero updaters is the baseline. One iteration already lasts the whole run, so the library must
// not choose the number itself.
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
  fault_calls::reset();
  return bench_support::run_with_server(argc, argv, bench_support::digest_user_files());
}
