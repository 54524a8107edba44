// This library's MD5 against OpenSSL's in the same run. The short sizes are
// the texts of a Digest request (A1, A2, the response line); 1 MiB shows the
// bare transform.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <string>

#include "crypto/internal.h"

namespace {

const std::string &message(size_t length) {
  static std::string text;
  if (text.size() < length) {
    text.resize(length);
    for (size_t i = 0; i < length; ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
  }
  return text;
}

void BM_library_md5(benchmark::State &state) {
  const auto length = static_cast<size_t>(state.range(0));
  const char *data = message(length).data();
  unsigned char digest[http_auth::md5_digest_size];
  for (auto _ : state) {
    http_auth::md5_context context;
    http_auth::md5_init(&context);
    http_auth::md5_update(&context, data, static_cast<uint32_t>(length));
    http_auth::md5_final(digest, &context);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// The low-level interface: OpenSSL's fastest path, without the EVP lookup.
void BM_openssl_md5(benchmark::State &state) {
  const auto length = static_cast<size_t>(state.range(0));
  const char *data = message(length).data();
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5_CTX context;
    MD5_Init(&context);
    MD5_Update(&context, data, length);
    MD5_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

BENCHMARK(BM_library_md5)->Arg(16)->Arg(64)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_openssl_md5)->Arg(16)->Arg(64)->Arg(200)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
