// A C++ program built against the installed library through find_package.
#include <http_auth.h>

#include <cstdio>
#include <cstring>

int main() {
  const char *text = http_auth_translated_error(HTTP_AUTH_STALE_NONCE);
  if (text == nullptr || std::strcmp(text, "Stale nonce.") != 0) {
    std::fprintf(stderr, "unexpected text for HTTP_AUTH_STALE_NONCE: %s\n", text ? text : "(null)");
    return 1;
  }
  std::printf("C++ consumer: %s\n", text);
  return 0;
}
