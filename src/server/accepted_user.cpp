// The user of the last Digest request that this thread accepted. With
// userhash or username* the Authorization header does not spell the name, so
// a host that records who signed in asks the library instead of reading the
// header itself.
#include <cstring>

#include "server/internal.h"

namespace http_auth {

namespace {

// One per thread: a host serves each request on one thread, from the check
// to the logging of its user.
constinit thread_local char accepted_user[nonce_user_capacity] = "";

}  // namespace

void note_accepted_digest_user(const char *user) noexcept {
  copy_bounded(accepted_user, user, sizeof accepted_user);
}

}  // namespace http_auth

HTTP_AUTH_EXPORT int http_auth_server_digest_user(char *dst, unsigned int capacity) noexcept {
  using namespace http_auth;
  if (dst == nullptr || capacity == 0) {
    return HTTP_AUTH_BAD_INPUT;
  }
  if (accepted_user[0] == '\0') {
    return HTTP_AUTH_NOT_FOUND;
  }
  const size_t length = std::strlen(accepted_user);
  if (length >= capacity) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  std::memcpy(dst, accepted_user, length + 1);
  return HTTP_AUTH_OK;
}
