// The cost of judging a request's nonce at different populations of the
// store of answered nonces. The lookup goes through the index, so a check
// should cost about the same with 100 or 10,000 fresh nonces remembered; a
// walk of the nonce's group from its oldest entry, measured alongside, shows
// what the index saves.
// The clock is pinned so that no nonce ages while the benchmark runs.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_bus_main.h"
#include "server/internal.h"
#include "support/test_clock.h"

using namespace http_auth;

namespace {

using nonce_text = std::array<char, nonce_capacity>;

// A fresh store of population answered nonces, and their texts in an order
// that visits the store unpredictably (no help from the prefetcher). The
// texts lie side by side, read in turn, as a request's nonce arrives in a
// buffer that was just written: the cost measured is the store's, not the
// test's.
// shared: the store shared between processes (used here by one).
void start_store(bool shared) {
  test_support::set_clock(100000);
  nonce_cache_free();
  nonce_cache_unshare();
  if (shared && nonce_cache_share(nonce_cache_default_limit) != HTTP_AUTH_OK) {
    std::abort();
  }
  if (nonce_cache_init() != HTTP_AUTH_OK || nonce_cache_is_shared() != shared) {
    std::abort();
  }
}

std::vector<nonce_text> fill_ring(int64_t population, bool shared = false) {
  start_store(shared);
  std::vector<nonce_text> texts(static_cast<size_t>(population));
  for (nonce_text &text : texts) {
    issue_nonce(text.data());
    // Only an answered nonce is remembered.
    if (check_nonce("alice", text.data(), 0) != HTTP_AUTH_OK) {
      std::abort();
    }
  }
  if (nonce_cache_population() != static_cast<uint32_t>(population)) {
    std::abort();
  }
  std::shuffle(texts.begin(), texts.end(), std::mt19937(7));
  return texts;
}

void BM_check_nonce(benchmark::State &state) {
  std::vector<nonce_text> texts = fill_ring(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    int result = check_nonce("alice", texts[i].data(), 0);
    if (result != HTTP_AUTH_OK) {
      state.SkipWithError("a fresh nonce was refused");
      break;
    }
    i = i + 1 == texts.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_check_nonce)->Arg(100)->Arg(1000)->Arg(10000);

// With qop: every check spends a new nonce count.
void check_with_count(benchmark::State &state, bool shared) {
  std::vector<nonce_text> texts = fill_ring(state.range(0), shared);
  size_t i = 0;
  uint32_t nc = 1;
  for (auto _ : state) {
    int result = check_nonce("alice", texts[i].data(), nc);
    if (result != HTTP_AUTH_OK) {
      state.SkipWithError("a fresh count was refused");
      break;
    }
    if (++i == texts.size()) {
      i = 0;
      ++nc;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_check_nonce_with_count(benchmark::State &state) { check_with_count(state, false); }
BENCHMARK(BM_check_nonce_with_count)->Arg(100)->Arg(1000)->Arg(10000);

// The same against the store that processes share: its robust lock and the
// record of each change come on top.
void BM_check_nonce_with_count_shared(benchmark::State &state) { check_with_count(state, true); }
BENCHMARK(BM_check_nonce_with_count_shared)->Arg(100)->Arg(1000)->Arg(10000);

// Processes verifying at once, each its own 64 answered nonces with a new
// count per check: against one shared store (second argument 1), or each
// against a store of its own (0; a forked child makes its own key), which is
// what no shared state would give. Items are checks of all processes; the
// time runs from a common start to the last process's end.
void BM_check_nonce_processes(benchmark::State &state) {
  const int processes = static_cast<int>(state.range(0));
  const bool shared = state.range(1) != 0;
  constexpr int per_process = 200000;
  constexpr int own_nonces = 64;
  start_store(shared);
  for (auto _ : state) {
    int go[2];
    if (pipe(go) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
      pid_t child = fork();
      if (child == 0) {
        close(go[1]);
        nonce_text texts[own_nonces];
        for (nonce_text &text : texts) {
          issue_nonce(text.data());
          if (check_nonce("alice", text.data(), 1) != HTTP_AUTH_OK) {
            _exit(1);
          }
        }
        char byte = 0;
        if (read(go[0], &byte, 1) != 0) {
          _exit(2);
        }
        for (int i = 0; i < per_process; ++i) {
          auto nc = static_cast<uint32_t>(2 + i / own_nonces);
          if (check_nonce("alice", texts[i % own_nonces].data(), nc) != HTTP_AUTH_OK) {
            _exit(3);
          }
        }
        _exit(0);
      }
      children.push_back(child);
    }
    close(go[0]);
    // Each child prepares its nonces, then waits for the pipe to close.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    close(go[1]);
    bool failed = false;
    for (pid_t child : children) {
      int status = 0;
      failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (failed) {
      state.SkipWithError("a process's check was refused");
      break;
    }
    state.SetIterationTime(elapsed.count());
  }
  state.SetItemsProcessed(state.iterations() * processes * per_process);
  // Against the one-process run: the share of linear scaling.
  state.counters["per_process_checks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * per_process, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_check_nonce_processes)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// For comparison only: the lookup as a walk of the nonce's group from its
// oldest entry, by the time and microseconds the text spells.
void BM_walk_of_the_ring(benchmark::State &state) {
  std::vector<nonce_text> texts = fill_ring(state.range(0));
  std::vector<uint32_t> groups;
  for (const nonce_text &text : texts) {
    groups.push_back(nonce_group_of(text.data()));
  }
  size_t i = 0;
  for (auto _ : state) {
    const char *wanted = texts[i].data();
    uint32_t time = static_cast<uint32_t>(std::strtoul(std::string(wanted, 8).c_str(), nullptr, 16));
    uint32_t microseconds = static_cast<uint32_t>(std::strtoul(std::string(wanted + 9, 6).c_str(), nullptr, 10));
    bool found = nonce_inspection::walk_finds(groups[i], time, microseconds);
    if (!found) {
      state.SkipWithError("a remembered nonce was not found");
      break;
    }
    benchmark::DoNotOptimize(found);
    i = i + 1 == texts.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_walk_of_the_ring)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char **argv) {
  int status = bench_support::run_with_device_bus(argc, argv);
  nonce_cache_free();
  nonce_cache_unshare();
  return status;
}
