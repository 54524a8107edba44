// The main of a benchmark executable that measures the server side, and the
// requests its benchmarks send: the server runs in a sandbox tree, on the
// files the benchmark writes there, with a private bus and the substitute
// device service standing in for the device's.
#pragma once

#include <crypt.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "device_bus_main.h"
#include "http_auth.h"
#include "server/internal.h"
#include "server_client_model.h"
#include "support/sandbox.h"

namespace bench_support {

// The realm the server makes of the device's brand and serial number.
inline constexpr char realm[] = "Example_0123456789AB";
// The user whose Digest answers the benchmarks send, and the password.
inline constexpr char user[] = "alice";
inline constexpr char password[] = "alice-digest";

// One file of the sandbox tree: the path as the library names it, and what
// the file holds.
struct sandbox_file {
  const char *path;
  std::string contents;
};

// Runs the benchmarks named on the command line against a server started on
// these files; the tree, the bus and the server live until the last
// benchmark ends. ready, when given, runs once the server has started and
// before the first benchmark (false from it ends the run). 1 when the
// arguments, the tree, the bus, the server, its realm or ready fail.
inline int run_with_server(int argc, char **argv, const std::vector<sandbox_file> &files,
                           const std::function<bool()> &ready = {}) {
  if (!initialize(argc, argv)) {
    return 1;
  }
  test_support::Sandbox sandbox;
  test_support::PrivateBus bus;
  if (!test_support::Sandbox::available() || !bus.start_device_service(device_brand, device_serial)) {
    std::fprintf(stderr, "no sandbox or no private bus\n");
    return 1;
  }
  for (const sandbox_file &file : files) {
    sandbox.write(file.path, file.contents);
  }
  if (http_auth_init_server(0) != HTTP_AUTH_OK || std::strcmp(http_auth::server_realm(0), realm) != 0) {
    std::fprintf(stderr, "server did not start with the expected realm\n");
    return 1;
  }
  int status = 0;
  if (!ready || ready()) {
    run_benchmarks();
  } else {
    status = 1;
  }
  static_cast<void>(http_auth_close_server());
  return status;
}

// The files of a server that offers Digest alone and knows the user above.
inline std::vector<sandbox_file> digest_user_files() {
  return {{"/etc/conf.d/http_auth", "AUTHENTICATION_POLICY=digest\n"},
          {"/etc/apache2/basic_auth_passwd", ""},
          {"/etc/apache2/digest_auth_passwd", server_client_model::digest_file_line(user, realm, password)},
          {"/run/apache2/parameters.conf", "Define SETTING_0 value0\n"}};
}

// A parameters file of the size the web server writes.
inline std::string web_server_parameters() {
  std::string parameters;
  for (int i = 0; i < 24; ++i) {
    parameters += "Define SETTING_" + std::to_string(i) + " value" + std::to_string(i) + "\n";
  }
  return parameters;
}

// A crypt hash of password made with a fresh salt of the method that prefix
// names, at cost count (0: libxcrypt's default); empty when the method is
// not there.
inline std::string crypt_hash(const char *prefix, unsigned long count, const std::string &password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr) {
    return "";
  }
  const char *hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return hash != nullptr ? hash : "";
}

// The nonce of a fresh challenge after a refusal with status refused; empty
// when the server issues none.
inline std::string challenge_nonce(int refused = HTTP_AUTH_BAD_CREDENTIALS) {
  char text[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  if (http_auth_server_www_auth(text, sizeof text, 0, refused) != HTTP_AUTH_OK) {
    return {};
  }
  return server_client_model::quoted_param(text, "nonce");
}

// The Authorization value of a client that answers nonce with qop=auth and
// nonce count nc, for a GET of uri, in the realm of the server above.
inline std::string digest_answer(const char *user, const char *password, const char *uri, const std::string &nonce,
                                 unsigned int nc, const char *cnonce) {
  namespace model = server_client_model;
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
  f.response = model::request_digest(model::ha1(user, realm, password), nonce, count, f.cnonce, "auth", "GET", uri);
  return model::digest_value(f);
}

// Answers for the verification benchmarks, answer(nonce, nc), made ahead of
// the timed part: a batch per fresh nonce, each with the next nonce count.
template <typename answer_maker>
class answer_batches {
 public:
  explicit answer_batches(const answer_maker &answer) : answer_(answer) { refill(); }

  // The next answer; refill() first when it returns nullptr.
  const char *next() { return next_ < requests_.size() ? requests_[next_++].c_str() : nullptr; }

  void refill() {
    const std::string nonce = challenge_nonce();
    requests_.clear();
    requests_.reserve(batch);
    for (unsigned int nc = 1; nc <= batch; ++nc) {
      requests_.push_back(answer_(nonce, nc));
    }
    next_ = 0;
  }

 private:
  static constexpr unsigned int batch = 4096;
  const answer_maker &answer_;
  std::vector<std::string> requests_;
  std::size_t next_ = 0;
};

// Times one verification of an answer through the request entry. before,
// when given, runs ahead of each verification, outside the time, and each
// verification is then timed alone: register the benchmark with
// UseManualTime.
template <typename answer_maker, typename before_each = std::nullptr_t>
void verify_in_batches(benchmark::State &state, const answer_maker &answer, const before_each &before = nullptr) {
  answer_batches<answer_maker> answers(answer);
  char info[512];
  for (auto _ : state) {
    const char *request = answers.next();
    if (request == nullptr) {
      state.PauseTiming();
      answers.refill();
      request = answers.next();
      state.ResumeTiming();
    }
    int status;
    if constexpr (std::is_null_pointer_v<before_each>) {
      status = http_auth_server_auth_user(request, "GET", 0, info, sizeof info);
    } else {
      before();
      const auto start = std::chrono::steady_clock::now();
      status = http_auth_server_auth_user(request, "GET", 0, info, sizeof info);
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (status != HTTP_AUTH_OK) {
      state.SkipWithError(http_auth_translated_error(status));
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}

}  // namespace bench_support
