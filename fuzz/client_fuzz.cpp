// The two client request exports with any challenge and Authentication-Info
// text and any capacity, twice in a row so that the second call meets the
// state the first one left (a parsed challenge, a nonce, a count), then the
// rspauth check of the last answer. Checked:
// no byte written past the capacity, only the statuses the exports have, an
// empty output with every refusal, and an answer that is one line in the
// target's header with nothing of the server's able to start a second one.
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "http_auth.h"

namespace {

constexpr char fill = 0x5a;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void prepare_process() {
  // The client asks no bus; should it ever, the machine's must not be it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/http_auth_client_fuzz", 1);
  // Every refusal is logged; keep them out of the machine's log.
  setlogmask(LOG_MASK(LOG_EMERG));
}

void request(bool proxy, const char *challenge, const char *auth_info, const char *uri, unsigned int capacity) {
  fuzz::heap_text out = fuzz::buffer(capacity, fill);
  int status = proxy ? http_auth_client_proxy_auth_req(challenge, auth_info, uri, "GET", out.get(), capacity)
                     : http_auth_client_auth_req(challenge, auth_info, uri, "GET", out.get(), capacity);
  if (challenge == nullptr || capacity == 0) {
    check(status == HTTP_AUTH_BAD_INPUT);
    check(out.get()[0] == fill);
    return;
  }
  size_t length = strnlen(out.get(), capacity);
  check(length < capacity);
  switch (status) {
    case HTTP_AUTH_OK:
      break;
    case HTTP_AUTH_TARGET_TOO_SMALL:
      return;
    case HTTP_AUTH_BAD_INPUT:
    case HTTP_AUTH_OTHER_ERROR:
    case HTTP_AUTH_UNKNOWN_SCHEME:
    case HTTP_AUTH_BAD_USER_NAME:
      check(length == 0);
      return;
    default:
      check(false);
  }
  const char *text = out.get();
  check(std::strpbrk(text, "\r\n") == nullptr);
  const char *name = proxy ? "Proxy-Authorization: " : "Authorization: ";
  check(starts_with(text, name));
  const char *scheme = text + std::strlen(name);
  if (starts_with(scheme, "Basic ")) {
    return;
  }
  check(starts_with(scheme, "Digest realm=\""));
  // The response closes the line, but for a userhash=true that follows it:
  // 32 (MD5) or 64 (SHA-256, SHA-512-256) lowercase hexadecimal characters
  // in quotes, tested with the room of its text and terminator, so that it
  // ends two bytes before the capacity at the latest.
  constexpr char userhash[] = ", userhash=true";
  size_t end = length;
  if (end >= sizeof userhash - 1 && std::strcmp(text + end - (sizeof userhash - 1), userhash) == 0) {
    end -= sizeof userhash - 1;
  }
  check(end + 2 <= capacity);
  bool closed = false;
  for (size_t digits : {size_t{32}, size_t{64}}) {
    size_t tail = 12 + digits + 1;
    if (end <= tail) {
      continue;
    }
    const char *response = text + end - tail;
    if (!starts_with(response, ", response=\"") || response[tail - 1] != '"') {
      continue;
    }
    for (const char *p = response + 12; p < response + 12 + digits; ++p) {
      check((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'));
    }
    closed = true;
    break;
  }
  check(closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool prepared = false;
  if (!prepared) {
    prepare_process();
    prepared = true;
  }
  fuzz::input in(data, size);
  uint8_t flags = in.byte();
  bool proxy = (flags & 0x01) != 0;
  bool second_call = (flags & 0x02) != 0;
  bool with_auth_info = (flags & 0x04) != 0;
  bool no_uri = (flags & 0x08) != 0;
  bool no_challenge = (flags & 0x10) != 0;
  unsigned int capacity = in.u16();
  // Small capacities often: the pieces' edges are there.
  capacity = (flags & 0x80) != 0 ? capacity % 64 : capacity % 3000;
  size_t challenge_length = in.u16() % 4096;
  fuzz::heap_text challenge = in.text(challenge_length);
  fuzz::heap_text auth_info = in.rest();

  // Each input starts from a fresh registration, so that it replays alone.
  check(http_auth_init_client("Mufasa", "Circle Of Life", "Rafiki", "Baboon") == HTTP_AUTH_OK);
  const char *uri = no_uri ? nullptr : "/dir/index.html";
  const char *first = no_challenge ? nullptr : challenge.get();
  request(proxy, first, nullptr, uri, capacity);
  if (second_call) {
    request(proxy, challenge.get(), with_auth_info ? auth_info.get() : nullptr, "/dir/index.html", capacity);
  }
  // The server's answer to whatever was sent last, checked against it.
  int checked =
      http_auth_client_check_auth_info(auth_info.get(), proxy ? HTTP_AUTH_CLIENT_PROXY : HTTP_AUTH_CLIENT_ORIGIN);
  check(checked == HTTP_AUTH_OK || checked == HTTP_AUTH_BAD_CREDENTIALS || checked == HTTP_AUTH_NOT_FOUND ||
        checked == HTTP_AUTH_OTHER_ERROR);
  return 0;
}
