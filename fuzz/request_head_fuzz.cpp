// http-auth-request's reading of a request head and writing of an answer,
// with any bytes: the head is read in pieces as recv would deliver them and
// never beyond its buffer; every field found lies inside the head and holds
// no line end; and an answer either fits whole, with one empty line at its
// end and no line end inside a field, or is refused.
#include <cstdlib>
#include <cstring>

#include "answer.h"
#include "fuzz_input.h"
#include "request_head.h"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check_field(const char *field, const char *start, const char *end) {
  if (field == nullptr) {
    return;
  }
  check(field >= start && field < end);
  size_t length = std::strlen(field);
  check(field + length < end);
  check(std::strpbrk(field, "\r\n") == nullptr);
}

void read_head(fuzz::input &in) {
  using namespace http_auth_request;
  unsigned int piece = in.byte() + 1u;
  fuzz::heap_text text = in.rest();
  size_t total = std::strlen(text.get());
  if (total > max_head_length) {
    total = max_head_length;
  }
  // Exactly the bytes received so far and the one the reader may write.
  fuzz::heap_text buffer = fuzz::buffer(max_head_length + 1, 0x5a);
  size_t length = 0;
  head_result result = head_result::incomplete;
  while (result == head_result::incomplete && length < total) {
    size_t take = total - length < piece ? total - length : piece;
    std::memcpy(buffer.get() + length, text.get() + length, take);
    length += take;
    request_head head{};
    result = read_request_head(buffer.get(), length, &head);
    if (result == head_result::complete) {
      const char *end = buffer.get() + length;
      check(head.path != nullptr);
      check_field(head.path, buffer.get(), end);
      check_field(head.original_method, buffer.get(), end);
      check_field(head.original_uri, buffer.get(), end);
      check_field(head.client_address, buffer.get(), end);
      check_field(head.authorization, buffer.get(), end);
      (void)realm_of_path(head.path);
    }
  }
}

void write(fuzz::input &in) {
  using namespace http_auth_request;
  static const int statuses[] = {200, 401, 400, 500, 503, 302};
  int status = statuses[in.byte() % (sizeof statuses / sizeof statuses[0])];
  size_t capacity = in.u16() % (answer_capacity + 1);
  fuzz::heap_text user = in.text(in.byte());
  fuzz::heap_text headers = in.rest();
  fuzz::heap_text out = fuzz::buffer(capacity, 0x5a);
  size_t length = write_answer(status, user.get(), headers.get(), out.get(), capacity);
  if (length == 0) {
    return;
  }
  check(length < capacity && out.get()[length] == '\0' && std::strlen(out.get()) == length);
  check(std::strncmp(out.get(), "HTTP/1.1 ", 9) == 0);
  const char *blank = std::strstr(out.get(), "\r\n\r\n");
  check(blank != nullptr && blank + 4 == out.get() + length);
  for (const char *c = out.get(); c < blank; ++c) {
    // Lines end only in CR LF.
    check(*c != '\n' || (c > out.get() && c[-1] == '\r'));
    check(*c != '\r' || c[1] == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input in(data, size);
  if (in.byte() % 2 == 0) {
    read_head(in);
  } else {
    write(in);
  }
  return 0;
}
