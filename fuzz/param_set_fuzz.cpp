// The one-walk parameter reader against the readers it stands in for: for
// any text and any set of queries (names, kinds, capacities), read_params
// gives each query the status, buffer bytes, number, occurrence and range
// error that a separate call of its reader gives, and the length of what it
// read.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "http_auth.h"
#include "parse/internal.h"

namespace {

constexpr char fill = 0x5a;
constexpr uint32_t untouched = 0xdeadbeef;
constexpr unsigned int max_queries = 8;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The names the server reads, and a few that differ from them only a little.
const char *const names[] = {"username", "realm",     "nonce",  "uri",      "response",  "cnonce", "nc",
                             "qop",      "algorithm", "opaque", "userhash", "username*", "Nonce",  "n"};
constexpr unsigned int name_count = sizeof names / sizeof names[0];
// Reader kinds, raw values included: 0 and 5 read as quoted.
const int kinds[] = {
    http_auth::PARAM_QUOTED, http_auth::PARAM_TOKEN, http_auth::PARAM_HEX, http_auth::PARAM_TOKEN_AT_FIRST, 0, 5};
constexpr unsigned int kind_count = sizeof kinds / sizeof kinds[0];

struct expected {
  int status;
  const char *at;
  bool range_error;
};

expected reference(const char *text, const char *name, int kind, char *dst, unsigned int capacity, uint32_t *number) {
  if (kind == http_auth::PARAM_TOKEN_AT_FIRST) {
    const char *at = http_auth_find_token(text, name);
    if (at == nullptr) {
      return {HTTP_AUTH_NOT_FOUND, nullptr, false};
    }
    return {http_auth_read_token_value(at, name, dst, capacity), at, false};
  }
  errno = 0;
  int status = http_auth::read_param_value(text, name, dst, capacity, number, kind);
  return {status, nullptr, errno == ERANGE};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  unsigned int count = 1 + in.byte() % max_queries;
  struct query_input {
    const char *name;
    int kind;
    unsigned int capacity;
  } inputs[max_queries];
  for (unsigned int i = 0; i < count; ++i) {
    uint8_t selector = in.byte();
    inputs[i].name = names[selector % name_count];
    inputs[i].kind = kinds[(selector / name_count) % kind_count];
    unsigned int capacity = in.u16();
    // Small capacities often: 0, 1, 2 and the server's own sizes are the edges.
    inputs[i].capacity = (capacity & 0x8000) != 0 ? capacity % 12 : capacity % 1200;
  }
  fuzz::heap_text text = in.rest();

  http_auth::param_query queries[max_queries];
  fuzz::heap_text walked[max_queries];
  fuzz::heap_text alone[max_queries];
  uint32_t walked_number[max_queries];
  uint32_t alone_number[max_queries];
  for (unsigned int i = 0; i < count; ++i) {
    walked[i] = fuzz::buffer(inputs[i].capacity, fill);
    alone[i] = fuzz::buffer(inputs[i].capacity, fill);
    walked_number[i] = alone_number[i] = untouched;
    queries[i] =
        http_auth::param_query{inputs[i].name, inputs[i].kind, walked[i].get(), inputs[i].capacity, &walked_number[i]};
  }
  errno = EBADF;
  http_auth::read_params(text.get(), queries, count);
  check(errno == EBADF);

  for (unsigned int i = 0; i < count; ++i) {
    expected want =
        reference(text.get(), inputs[i].name, inputs[i].kind, alone[i].get(), inputs[i].capacity, &alone_number[i]);
    check(queries[i].status == want.status);
    check(queries[i].at == want.at);
    check(queries[i].range_error == want.range_error);
    check(walked_number[i] == alone_number[i]);
    size_t bytes = inputs[i].capacity == 0 ? 1 : inputs[i].capacity;
    check(std::memcmp(walked[i].get(), alone[i].get(), bytes) == 0);
    // The verification hashes a value by the length the walk gives.
    check(queries[i].status != HTTP_AUTH_OK || queries[i].value_length == std::strlen(walked[i].get()));
  }
  return 0;
}
