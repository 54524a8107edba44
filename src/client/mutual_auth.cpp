// Mutual authentication: the rspauth a server that knows the password sends
// back, checked against what the client's last request lets it expect.
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "client/internal.h"
#include "crypto/internal.h"
#include "parse/internal.h"

namespace http_auth {
namespace {

// The rspauth a server that knows the password sends for the slot's last
// request to uri: the request digest with an empty method (RFC 2617, 3.2.3).
[[nodiscard]] bool expected_rspauth(const client_slot *slot, const char *uri, char out[hash_text_capacity]) noexcept {
  char nonce_count[nonce_count_text_capacity] = "";
  if (slot->qop[0] != '\0') {
    std::snprintf(nonce_count, sizeof nonce_count, "%08x", static_cast<unsigned int>(slot->nonce_count));
  }
  return compute_request_digest(slot->hash.algorithm, slot->session_key, slot->nonce, nonce_count, slot->cnonce,
                                slot->qop, "", uri, nullptr, out) == HTTP_AUTH_OK;
}

// Compares the whole of both texts whatever they hold, so that the time
// taken does not tell how much of a forged rspauth was right.
[[nodiscard]] bool equal_texts(const char *a, const char *b) noexcept {
  size_t length = std::strlen(a);
  return length == std::strlen(b) && constant_time_equal(a, b, length);
}

}  // namespace

// What the rspauth check of this request needs: the uri, or for one too
// long to keep, the expected rspauth itself.
void remember_request(client_slot *slot, const char *uri) noexcept {
  size_t length = strnlen(uri, client_uri_capacity);
  slot->sent_uri_kept = length < client_uri_capacity;
  if (slot->sent_uri_kept) {
    std::memcpy(slot->sent_uri, uri, length + 1);
    slot->sent_digest = true;
    return;
  }
  slot->sent_digest = expected_rspauth(slot, uri, slot->expected_rspauth);
}

int check_authentication_info(const char *auth_info, int target) noexcept {
  library_lock lock;
  const client_slot *slot = target == CLIENT_TARGET_PROXY ? &proxy_slot : &origin_slot;
  if (!slot->sent_digest) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  char received[hash_text_capacity];
  int status = HTTP_AUTH_NOT_FOUND;
  if (auth_info != nullptr) {
    status = http_auth_get_string_value(auth_info, "rspauth", received, hash_text_capacity);
  }
  if (status == HTTP_AUTH_NOT_FOUND) {
    // RFC 2617, 3.2.3 leaves rspauth to the server: an answer without one
    // proves nothing either way, and the host decides whether it insists.
    return HTTP_AUTH_NOT_FOUND;
  }
  // A value longer than any digest proves nothing of this request either.
  char expected[hash_text_capacity];
  if (status == HTTP_AUTH_OK && slot->sent_uri_kept) {
    if (!expected_rspauth(slot, slot->sent_uri, expected)) {
      return HTTP_AUTH_OTHER_ERROR;
    }
  } else {
    std::memcpy(expected, slot->expected_rspauth, hash_text_capacity);
  }
  if (status != HTTP_AUTH_OK || !equal_texts(received, expected)) {
    syslog(LOG_ERR, "The server's rspauth does not match the request");
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  return HTTP_AUTH_OK;
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_client_check_auth_info(const char *auth_info, int target) noexcept {
  return check_authentication_info(auth_info, target);
}
