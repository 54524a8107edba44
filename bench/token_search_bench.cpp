// http_auth_find_token on texts built to reject as many candidates as
// possible before the one accepted at the very end. Bytes per second must
// stay the same from 1 KiB to 256 KiB: the search is linear however many
// candidates fail. The plain quadratic search (one strcasestr and a fresh
// quote count per candidate) runs beside it on the smaller sizes, and one
// strcasestr pass over the text is the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "http_auth.h"
#include "support/find_token_reference.h"

namespace {

enum text_kind : int {
  // "realmx realmx ...": every candidate fails on the byte after it.
  near_miss = 0,
  // a="realm" a="realm" ...: every candidate is a whole word inside quotes,
  // rejected only by the quote count.
  quoted = 1,
  // "aaaa...": a self-overlapping token matches at every position.
  overlapping = 2,
};

const char *kind_label(int kind) {
  switch (kind) {
    case near_miss:
      return "near_miss";
    case quoted:
      return "quoted";
    default:
      return "overlapping";
  }
}

const char *token_for(int kind) { return kind == overlapping ? "aaaaaaaa" : "realm"; }

std::string make_text(int kind, size_t size) {
  const char *piece = kind == near_miss ? "realmx " : kind == quoted ? "a=\"realm\" " : "a";
  const char *last = kind == overlapping ? " aaaaaaaa" : " realm=x";
  std::string text;
  while (text.size() + std::strlen(last) < size) {
    text += piece;
  }
  text.resize(size - std::strlen(last));
  // An even number of quotes before the last word, so that it is accepted.
  size_t quotes = 0;
  for (char c : text) {
    quotes += c == '"';
  }
  if (quotes % 2 != 0) {
    text.back() = '"';
  }
  text += last;
  return text;
}

void BM_find_token(benchmark::State &state) {
  auto kind = static_cast<int>(state.range(0));
  std::string text = make_text(kind, static_cast<size_t>(state.range(1)));
  const char *token = token_for(kind);
  const char *expected = reference::find_token(text.c_str(), token);
  if (expected == nullptr || http_auth_find_token(text.c_str(), token) != expected) {
    state.SkipWithError("the search does not find the last word");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(http_auth_find_token(text.c_str(), token));
  }
  state.SetLabel(kind_label(kind));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_plain_quadratic_search(benchmark::State &state) {
  auto kind = static_cast<int>(state.range(0));
  std::string text = make_text(kind, static_cast<size_t>(state.range(1)));
  const char *token = token_for(kind);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference::find_token(text.c_str(), token));
  }
  state.SetLabel(kind_label(kind));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One substring search over the whole text for a word that is not there:
// what reading the text once costs.
void BM_floor_one_strcasestr(benchmark::State &state) {
  auto kind = static_cast<int>(state.range(0));
  std::string text = make_text(kind, static_cast<size_t>(state.range(1)));
  const char *absent = kind == overlapping ? "aaab" : "realq";
  for (auto _ : state) {
    benchmark::DoNotOptimize(strcasestr(text.c_str(), absent));
  }
  state.SetLabel(kind_label(kind));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The everyday case: the last parameter of an ordinary Digest request, by
// this search and by the plain one.
const char *const typical_authorization =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
    "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

void BM_typical_header(benchmark::State &state) {
  bool plain = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plain ? reference::find_token(typical_authorization, "opaque")
                                   : http_auth_find_token(typical_authorization, "opaque"));
  }
  state.SetLabel(plain ? "plain search" : "library");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::strlen(typical_authorization)));
}

BENCHMARK(BM_typical_header)->Arg(0)->Arg(1);
BENCHMARK(BM_find_token)->ArgsProduct({{near_miss, quoted, overlapping}, {1 << 10, 1 << 14, 1 << 18}});
BENCHMARK(BM_plain_quadratic_search)->ArgsProduct({{near_miss, quoted, overlapping}, {1 << 10, 1 << 14}});
BENCHMARK(BM_floor_one_strcasestr)->ArgsProduct({{near_miss, quoted, overlapping}, {1 << 10, 1 << 14, 1 << 18}});

}  // namespace
BENCHMARK_MAIN();
