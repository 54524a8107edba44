/* A C program built against the installed library through pkg-config. */
#include <http_auth.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const char *text = http_auth_translated_error(HTTP_AUTH_BAD_NONCE);
  if (text == NULL || strcmp(text, "Bad nonce.") != 0) {
    fprintf(stderr, "unexpected text for HTTP_AUTH_BAD_NONCE: %s\n", text ? text : "(null)");
    return 1;
  }
  printf("C consumer: %s\n", text);
  return 0;
}
