// The cost of one Digest verification through the request entry and of one
// challenge, with 1 to 8 threads, beside the floor that the work cannot go
// below: the four MD5 computations of the response and rspauth (HA1 comes
// from the table) and the read of the web server's parameters file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "core/owners.h"
#include "crypto/internal.h"
#include "http_auth.h"
#include "http_auth_paths.h"
#include "server_client_model.h"

namespace {

namespace model = server_client_model;
using bench_support::password;
using bench_support::realm;
using bench_support::user;

constexpr char uri[] = "/cgi-bin/status.cgi?page=network";
constexpr char cnonce[] = "0a4f113b";

// alice's answer to nonce with count nc, for a GET of uri.
std::string answer_of(const std::string &nonce, unsigned int nc) {
  return bench_support::digest_answer(user, password, uri, nonce, nc, cnonce);
}

// Writes a byte of each line of other, so that the caches hold it and not
// what the last call left there.
void write_over(std::vector<unsigned char> &other) {
  for (std::size_t i = 0; i < other.size(); i += 64) {
    other[i] = static_cast<unsigned char>(other[i] + 1);
  }
  benchmark::ClobberMemory();
}

void BM_digest_verification(benchmark::State &state) {
  bench_support::verify_in_batches(state, answer_of);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_digest_verification)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A verification on caches that hold other work: before each one, outside
// the time, KiB of other memory are written (2 MiB is more than a core's
// own caches, 64 MiB more than the shared one).
void BM_digest_verification_evicted(benchmark::State &state) {
  std::vector<unsigned char> other(static_cast<std::size_t>(state.range(0)) * 1024);
  bench_support::verify_in_batches(state, answer_of, [&other] { write_over(other); });
  state.SetItemsProcessed(state.iterations());
}
// A fixed count: the writes between the verifications take far longer than
// they do.
BENCHMARK(BM_digest_verification_evicted)->Arg(0)->Arg(2048)->Arg(65536)->Iterations(1000)->UseManualTime();

// What a web server's worker threads meet: workers take turns, one request
// each, as a queue of idle threads hands them out, so that each request runs
// on a thread that slept while the others ran. Each verification is timed
// on its worker. On one processor 32 workers cost what one does; spread over
// many, each request meets caches that other processors' work and idle time
// have emptied, which is what a threaded web server's hook pays. The second
// argument is an idle time in µs before each request, as between the
// requests of one client: one worker that waits that long meets cold caches
// too.
void BM_digest_verification_taking_turns(benchmark::State &state) {
  struct worker {
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    const char *request = nullptr;
    int status = 0;
    double seconds = 0;
    std::thread thread;
  };
  bench_support::answer_batches<decltype(answer_of)> answers(answer_of);
  std::vector<std::unique_ptr<worker>> workers(static_cast<std::size_t>(state.range(0)));
  for (auto &w : workers) {
    w = std::make_unique<worker>();
    w->thread = std::thread([&w = *w] {
      char info[512];
      for (;;) {
        w.go.wait(0);
        if (w.go.exchange(0) < 0) {
          return;
        }
        const auto start = std::chrono::steady_clock::now();
        w.status = http_auth_server_auth_user(w.request, "GET", 0, info, sizeof info);
        w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(info);
        w.done.store(1);
        w.done.notify_one();
      }
    });
  }
  const auto idle = std::chrono::microseconds(state.range(1));
  std::size_t next = 0;
  for (auto _ : state) {
    const char *request = answers.next();
    if (request == nullptr) {
      answers.refill();
      request = answers.next();
    }
    if (idle.count() > 0) {
      std::this_thread::sleep_for(idle);
    }
    worker &w = *workers[next++ % workers.size()];
    w.request = request;
    w.go.store(1);
    w.go.notify_one();
    w.done.wait(0);
    w.done.store(0);
    state.SetIterationTime(w.seconds);
    if (w.status != HTTP_AUTH_OK) {
      state.SkipWithError(http_auth_translated_error(w.status));
      break;
    }
  }
  for (auto &w : workers) {
    w->go.store(-1);
    w->go.notify_one();
    w->thread.join();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_digest_verification_taking_turns)->Args({1, 0})->Args({32, 0})->UseManualTime();
BENCHMARK(BM_digest_verification_taking_turns)->Args({1, 1000})->Args({32, 1000})->Iterations(2000)->UseManualTime();

// The whole decision a web server's hook asks for, as the hook asks it:
// the scheme, the throttle's admission and settlement of the client (set up
// as a host sets it), the look at the watched files, the answer's scope,
// the verification and the header lines of the answer. Arg: KiB of other
// memory written before each decision, outside the time.
void BM_request_decision_evicted(benchmark::State &state) {
  http_auth_throttle_settings settings = HTTP_AUTH_THROTTLE_DEFAULTS;
  settings.refusals = 100;
  if (http_auth_server_set_throttle(&settings, 0) != HTTP_AUTH_OK) {
    state.SkipWithError("no throttle");
    return;
  }
  std::vector<unsigned char> other(static_cast<std::size_t>(state.range(0)) * 1024);
  bench_support::answer_batches<decltype(answer_of)> answers(answer_of);
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  char name[HTTP_AUTH_USER_CAPACITY];
  for (auto _ : state) {
    const char *request = answers.next();
    if (request == nullptr) {
      answers.refill();
      request = answers.next();
    }
    write_over(other);
    const auto start = std::chrono::steady_clock::now();
    const auto began = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    int http_status = 0;
    int scheme = 0;
    const int status = http_auth_server_decide_begun("GET", uri, request, 0, "127.0.0.1", &http_status, &scheme, name,
                                                     sizeof name, headers, sizeof headers, began);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != HTTP_AUTH_OK || http_status != 200) {
      state.SkipWithError(http_auth_translated_error(status));
      break;
    }
    benchmark::DoNotOptimize(headers);
  }
  (void)http_auth_server_set_throttle(nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_decision_evicted)->Arg(0)->Arg(2048)->Iterations(2000)->UseManualTime();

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
  return bench_support::run_with_server(
      argc, argv,
      {{"/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\n"},
       {"/etc/apache2/basic_auth_passwd", "alice:" + model::crypt_hash("alice-basic") + "\n"},
       {"/etc/apache2/digest_auth_passwd",
        model::digest_file_line("bob", realm, "bob-digest") + model::digest_file_line(user, realm, password)},
       {"/run/apache2/parameters.conf", bench_support::web_server_parameters()}});
}
