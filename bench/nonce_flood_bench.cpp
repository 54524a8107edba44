// A flood of unauthenticated requests in one process: four threads ask for
// challenges as fast as they can while a signed-in client goes on with its
// requests, and the store of answered nonces filled to its limit. What
// matters is what the flood costs in memory, the longest hold of the library
// lock, and what the signed-in client sees.
//
// The length of the flood is HTTP_AUTH_FLOOD_SECONDS (default 20). The lock
// holds are timed by wrapping pthread_mutex_lock and pthread_mutex_unlock at
// link time (this executable only), from the outermost take of the library
// lock to its last release.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "http_auth.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/test_clock.h"

namespace {

namespace model = server_client_model;
using bench_support::challenge_nonce;
using bench_support::password;
using bench_support::user;

constexpr char uri[] = "/cgi-bin/status.cgi?page=network";

long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// ---- Lock holds ---------------------------------------------------------------

long thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Each hold is timed twice: by the wall clock, which also counts the time
// the holder was not running (on a loaded machine the scheduler may take the
// core away mid-hold), and by the holder's own CPU time, which is the work
// done under the lock.
thread_local int hold_depth = 0;
thread_local long hold_start = 0;
thread_local long hold_cpu_start = 0;
std::atomic<long> longest_hold{0};
std::atomic<long> longest_cpu_hold{0};
std::atomic<long> holds_over_1ms{0};
std::atomic<long> cpu_holds_over_1ms{0};
std::atomic<bool> timing_holds{false};

void note_max(std::atomic<long> &longest, std::atomic<long> &over, long ns) {
  long seen = longest.load(std::memory_order_relaxed);
  while (ns > seen && !longest.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
  if (ns > 1000000) {
    over.fetch_add(1, std::memory_order_relaxed);
  }
}

void reset_holds() {
  longest_hold = 0;
  longest_cpu_hold = 0;
  holds_over_1ms = 0;
  cpu_holds_over_1ms = 0;
}

}  // namespace

extern "C" {
int __real_pthread_mutex_lock(pthread_mutex_t *mutex);
int __real_pthread_mutex_unlock(pthread_mutex_t *mutex);

// The library lock wraps one pthread mutex, its only member.
static_assert(sizeof(http_auth::recursive_mutex) == sizeof(pthread_mutex_t));
pthread_mutex_t *library_mutex() { return reinterpret_cast<pthread_mutex_t *>(&http_auth::http_auth_mutex); }

int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex) {
  int result = __real_pthread_mutex_lock(mutex);
  if (mutex == library_mutex() && hold_depth++ == 0 && timing_holds.load(std::memory_order_relaxed)) {
    hold_cpu_start = thread_cpu_ns();
    hold_start = now_ns();
  }
  return result;
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex) {
  if (mutex == library_mutex() && --hold_depth == 0 && timing_holds.load(std::memory_order_relaxed) &&
      hold_start != 0) {
    note_max(longest_hold, holds_over_1ms, now_ns() - hold_start);
    note_max(longest_cpu_hold, cpu_holds_over_1ms, thread_cpu_ns() - hold_cpu_start);
    hold_start = 0;
  }
  return __real_pthread_mutex_unlock(mutex);
}
}

namespace {

// ---- Memory -----------------------------------------------------------------

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

double flood_seconds() {
  const char *text = std::getenv("HTTP_AUTH_FLOOD_SECONDS");
  double seconds = text != nullptr ? std::atof(text) : 20.0;
  return seconds > 0 ? std::min(seconds, 600.0) : 20.0;
}

// ---- The signed-in client -----------------------------------------------------

struct client_figures {
  std::vector<double> latencies_ms;
  int refused = 0;
  int stale = 0;
};

// Uses its nonce every 100 ms; every 2 s it takes a fresh challenge and
// answers it 100 ms later, as a browser does with a new page.
void signed_in_client(const std::atomic<bool> &stop, client_figures *out) {
  std::string nonce = challenge_nonce();
  unsigned int nc = 0;
  auto next_challenge = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char info[512];
  while (!stop.load()) {
    std::string header = bench_support::digest_answer(user, password, uri, nonce, ++nc, "0a4f113b");
    long start = now_ns();
    int status = http_auth_server_auth_user(header.c_str(), "GET", 0, info, sizeof info);
    out->latencies_ms.push_back(static_cast<double>(now_ns() - start) / 1e6);
    if (status == HTTP_AUTH_STALE_NONCE) {
      ++out->stale;
    } else if (status != HTTP_AUTH_OK) {
      ++out->refused;
    }
    if (status != HTTP_AUTH_OK || std::chrono::steady_clock::now() >= next_challenge) {
      nonce = challenge_nonce(status);
      nc = 0;
      next_challenge = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    } else {
      std::string next = model::quoted_param(info, "nextnonce");
      if (!next.empty()) {
        nonce = next;
        nc = 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// ---- The flood ------------------------------------------------------------------

void BM_ChallengeFlood(benchmark::State &state) {
  const int flooders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test_support::reset_clock();
    long idle_kb = rss_kb();
    std::atomic<bool> stop{false};
    std::atomic<long> challenges{0};
    client_figures client;
    reset_holds();
    timing_holds = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < flooders; ++t) {
      threads.emplace_back([&] {
        char text[512];
        long mine = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS) == HTTP_AUTH_OK) {
            ++mine;
          }
        }
        challenges += mine;
      });
    }
    std::thread legitimate(signed_in_client, std::cref(stop), &client);
    long peak_kb = idle_kb;
    long start = now_ns();
    long end = start + static_cast<long>(flood_seconds() * 1e9);
    while (now_ns() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      peak_kb = std::max(peak_kb, rss_kb());
    }
    stop = true;
    for (std::thread &t : threads) {
      t.join();
    }
    legitimate.join();
    timing_holds = false;
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["challenges_per_s"] = static_cast<double>(challenges.load()) / seconds;
    state.counters["remembered_nonces"] = http_auth::nonce_cache_population();
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_kb - idle_kb) / 1024.0;
    state.counters["longest_hold_ms"] = static_cast<double>(longest_hold.load()) / 1e6;
    state.counters["holds_over_1ms"] = static_cast<double>(holds_over_1ms.load());
    state.counters["longest_cpu_hold_ms"] = static_cast<double>(longest_cpu_hold.load()) / 1e6;
    state.counters["cpu_holds_over_1ms"] = static_cast<double>(cpu_holds_over_1ms.load());
    state.counters["signin_requests"] = static_cast<double>(client.latencies_ms.size());
    state.counters["signin_median_ms"] = percentile(client.latencies_ms, 0.5);
    state.counters["signin_worst_ms"] = percentile(client.latencies_ms, 1.0);
    state.counters["signin_refused"] = client.refused;
    state.counters["signin_stale"] = client.stale;
  }
}
BENCHMARK(BM_ChallengeFlood)->Arg(4)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- The store at its limit --------------------------------------------------

// Fills the store with answered nonces to its limit and twice over (each new
// answer then drops the oldest), then lets them all expire: the memory per
// remembered nonce, the longest hold while at the limit, and what stays
// resident after the expiry.
void BM_StoreAtTheLimit(benchmark::State &state) {
  for (auto _ : state) {
    test_support::set_clock(100000);
    http_auth::nonce_cache_free();
    if (http_auth::nonce_cache_init() != HTTP_AUTH_OK) {
      state.SkipWithError("nonce cache");
      return;
    }
    const uint32_t limit = http_auth::nonce_inspection::limit();
    long idle_kb = rss_kb();
    long start = now_ns();
    char nonce[http_auth::nonce_capacity];
    for (uint32_t i = 0; i < limit; ++i) {
      http_auth::issue_nonce(nonce);
      if (http_auth::check_nonce(user, nonce, 1) != HTTP_AUTH_OK) {
        state.SkipWithError("an answer was refused");
        return;
      }
    }
    long full_kb = rss_kb();
    reset_holds();
    timing_holds = true;
    for (uint32_t i = 0; i < 2 * limit; ++i) {
      http_auth::issue_nonce(nonce);
      if (http_auth::check_nonce(user, nonce, 1) != HTTP_AUTH_OK) {
        state.SkipWithError("an answer at the limit was refused");
        return;
      }
    }
    long at_limit_hold = longest_hold.load();
    long at_limit_cpu_hold = longest_cpu_hold.load();
    reset_holds();
    test_support::set_clock(100000 + 8);  // past the lifetime of a full store
    http_auth::nonce_cache_tidy();
    timing_holds = false;
    long expiry_hold = longest_hold.load();
    long after_kb = rss_kb();
    state.SetIterationTime(static_cast<double>(now_ns() - start) / 1e9);
    state.counters["limit"] = limit;
    state.counters["remembered_after_expiry"] = http_auth::nonce_cache_population();
    state.counters["bytes_per_nonce"] = static_cast<double>(full_kb - idle_kb) * 1024.0 / limit;
    state.counters["entry_bytes"] = http_auth::nonce_inspection::entry_size();
    state.counters["longest_hold_at_limit_ms"] = static_cast<double>(at_limit_hold) / 1e6;
    state.counters["longest_cpu_hold_at_limit_ms"] = static_cast<double>(at_limit_cpu_hold) / 1e6;
    state.counters["expiry_hold_ms"] = static_cast<double>(expiry_hold) / 1e6;
    state.counters["rss_left_after_expiry_kB"] = static_cast<double>(after_kb - idle_kb);
    test_support::reset_clock();
  }
}
BENCHMARK(BM_StoreAtTheLimit)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return bench_support::run_with_server(argc, argv, bench_support::digest_user_files());
}
