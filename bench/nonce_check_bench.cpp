// The cost of judging a request's nonce at different populations of the
// store of answered nonces. The lookup goes through the index, so a check
// should cost about the same with 100 or 10,000 fresh nonces remembered; a
// walk of the store from the oldest entry, measured alongside, shows what the
// index saves.
// The clock is pinned so that no nonce ages while the benchmark runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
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
std::vector<nonce_text> fill_ring(int64_t population) {
  test_support::set_clock(100000);
  nonce_cache_free();
  if (nonce_cache_init() != HTTP_AUTH_OK) {
    std::abort();
  }
  std::vector<nonce_text> texts(static_cast<size_t>(population));
  for (nonce_text &text : texts) {
    issue_nonce(text.data());
    // Only an answered nonce is remembered.
    if (check_nonce("alice", text.data(), 0) != HTTP_AUTH_OK) {
      std::abort();
    }
  }
  if (nonce_cache_state().count.load() != static_cast<uint32_t>(population)) {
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
void BM_check_nonce_with_count(benchmark::State &state) {
  std::vector<nonce_text> texts = fill_ring(state.range(0));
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
BENCHMARK(BM_check_nonce_with_count)->Arg(100)->Arg(1000)->Arg(10000);

// For comparison only: the lookup as a walk of the store from its oldest
// entry, by the time and microseconds the text spells.
void BM_walk_of_the_ring(benchmark::State &state) {
  std::vector<nonce_text> texts = fill_ring(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    const char *wanted = texts[i].data();
    uint32_t time = static_cast<uint32_t>(std::strtoul(std::string(wanted, 8).c_str(), nullptr, 16));
    uint32_t microseconds = static_cast<uint32_t>(std::strtoul(std::string(wanted + 9, 6).c_str(), nullptr, 10));
    library_lock lock;
    uint32_t count = nonce_cache_state().count.load();
    const nonce_entry *found = nullptr;
    for (uint32_t k = 0; k < count; ++k) {
      const nonce_entry &e = nonce_cache_state().entries[(nonce_cache_state().head + k) % nonce_cache_state().limit];
      if (e.id.issue_time == time && e.id.microseconds == microseconds) {
        found = &e;
        break;
      }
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
  return status;
}
