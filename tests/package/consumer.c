/* A C program built through pkg-config against the unpacked development
 * package: a status text, a parameter reader and a client answer, each a
 * different part of the library. */
#include <http_auth.h>
#include <stdio.h>
#include <string.h>

static int expect(const char *what, const char *got, const char *wanted) {
  if (strcmp(got, wanted) != 0) {
    fprintf(stderr, "%s: got \"%s\", wanted \"%s\"\n", what, got, wanted);
    return 1;
  }
  return 0;
}

int main(void) {
  int failures = 0;
  failures += expect("status text", http_auth_translated_error(HTTP_AUTH_BAD_NONCE), "Bad nonce.");

  char realm[32] = "";
  int status = http_auth_get_string_value("Digest realm=\"Device_42\", qop=\"auth\"", "realm", realm, sizeof realm);
  failures += status != HTTP_AUTH_OK;
  failures += expect("realm parameter", realm, "Device_42");

  char line[128] = "";
  status = http_auth_init_client("user", "pass", NULL, NULL);
  failures += status != HTTP_AUTH_OK;
  status = http_auth_client_auth_req("Basic realm=\"Device_42\"", NULL, "/", "GET", line, sizeof line);
  failures += status != HTTP_AUTH_OK;
  failures += expect("Basic answer", line, "Authorization: Basic dXNlcjpwYXNz");

  if (failures != 0) {
    return 1;
  }
  printf("consumer of the unpacked packages: all answers as expected\n");
  return 0;
}
