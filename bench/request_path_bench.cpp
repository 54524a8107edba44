// The shared steps on the path of every request, one thread against
// several: the walk over a Digest answer's parameters, the look at the
// watched files, the throttle's admission and
// settlement of a client and an account that are not in back-off, the check
// of a nonce in use and the challenge. A lock or a shared line that
// requests wait on shows as a time per request that grows with the threads
// (the times are real time per request of each thread).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include "bench_server.h"
#include "http_auth.h"
#include "server/digest_answer.h"
#include "server/internal.h"

using namespace http_auth;

namespace {

// The one walk over a Digest answer as clients send it, with the record it
// fills made afresh for every request, as the request path makes it. Arg 0:
// the client (curl, Chromium, Firefox); Arg 1: the offer (0 MD5 alone, 1
// SHA-256 before MD5, where the algorithm is read before the walk).
const char *answer_text(int64_t client) {
  switch (client) {
    case 0:
      return "Digest username=\"alice\", realm=\"Example_0123456789AB\", "
             "nonce=\"0001e240Y123456aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", uri=\"/cgi-bin/status.cgi?page=network\", "
             "cnonce=\"NjE0ZjEzYmE4ZDM3YjdiZjM4ZTAzZjE2NjkzOTYxOWM=\", nc=00000001, qop=auth, "
             "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5";
    case 1:
      return "Digest username=\"alice\", realm=\"Example_0123456789AB\", "
             "nonce=\"0001e240Y123456aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", uri=\"/cgi-bin/status.cgi?page=network\", "
             "algorithm=MD5, response=\"6629fae49393a05397450978507c4ef1\", "
             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, cnonce=\"d9ba3a7c1f4cde5b\"";
    default:
      return "Digest username=\"alice\", realm=\"Example_0123456789AB\", "
             "nonce=\"0001e240Y123456aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", uri=\"/cgi-bin/status.cgi?page=network\", "
             "algorithm=MD5, response=\"6629fae49393a05397450978507c4ef1\", "
             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, cnonce=\"a4b2e1f0c3d59687\"";
  }
}

void BM_request_answer_walk(benchmark::State &state) {
  const char *digest = answer_text(state.range(0));
  digest_offer offer{};
  if (state.range(1) == 0) {
    offer.lines[0] = {digest_algorithm::md5, false};
    offer.count = 1;
  } else {
    offer.lines[0] = {digest_algorithm::sha_256, false};
    offer.lines[1] = {digest_algorithm::md5, false};
    offer.count = 2;
  }
  for (auto _ : state) {
    received_answer answer;
    read_answer_params(digest, offer, &answer);
    benchmark::DoNotOptimize(answer.request.response);
    benchmark::ClobberMemory();
    if (answer.nonce_status != HTTP_AUTH_OK || answer.uri_status != HTTP_AUTH_OK) {
      state.SkipWithError("the answer did not read");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::strlen(digest)));
}
BENCHMARK(BM_request_answer_walk)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_request_file_look(benchmark::State &state) {
  for (auto _ : state) {
    look_for_file_changes(true);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_file_look)->Threads(1)->Threads(8)->UseRealTime();

// One client that is always let in, on several connections at once (as a
// browser opens them); Arg(1): a client of its own for each thread.
void BM_request_throttle_client(benchmark::State &state) {
  const std::string address = "192.0.2." + std::to_string(state.range(0) != 0 ? state.thread_index() + 1 : 1);
  for (auto _ : state) {
    if (throttle_admit_client(address.c_str()) != 0) {
      state.SkipWithError("a client without refusals was held back");
      break;
    }
    throttle_settle_client(address.c_str(), false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_throttle_client)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// One account whose answers are right, signed in on several connections.
void BM_request_throttle_account(benchmark::State &state) {
  const std::string name = "alice";
  for (auto _ : state) {
    if (!admit_account_answer(name.c_str(), true, nullptr)) {
      state.SkipWithError("an account without failures was held back");
      break;
    }
    settle_account_answer(name.c_str(), false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_throttle_account)->Threads(1)->Threads(8)->UseRealTime();

// Each thread (a connection) answers a nonce of its own, with the next count each time.
void BM_request_nonce_in_use(benchmark::State &state) {
  std::array<char, nonce_capacity> nonce{};
  issue_nonce(nonce.data());
  uint32_t nc = 1;
  if (check_nonce("alice", nonce.data(), nc) != HTTP_AUTH_OK) {
    state.SkipWithError("a fresh nonce was refused");
  }
  for (auto _ : state) {
    if (check_nonce("alice", nonce.data(), ++nc) != HTTP_AUTH_OK) {
      state.SkipWithError("a fresh count was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_nonce_in_use)->Threads(1)->Threads(8)->UseRealTime();

void BM_request_challenge(benchmark::State &state) {
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  for (auto _ : state) {
    if (http_auth_server_www_auth(text, sizeof text, 0, HTTP_AUTH_BAD_CREDENTIALS) != HTTP_AUTH_OK) {
      state.SkipWithError("no challenge");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_challenge)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return bench_support::run_with_server(argc, argv, bench_support::digest_user_files(), [] {
    const http_auth_throttle_settings settings = HTTP_AUTH_THROTTLE_DEFAULTS;
    return http_auth_server_set_throttle(&settings, 0) == HTTP_AUTH_OK;
  });
}
