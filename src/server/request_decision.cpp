// The whole decision on one request for a host: which scheme the header
// plainly offers, the Digest answer's uri against the request line and its
// realm against the one the challenges name, the credential check of the
// request entry, a restart of a server that was closed, and the answer to
// send: its status and its header lines.

#include <cstdlib>
#include <cstring>

#include "core/owners.h"
#include "parse/internal.h"
#include "server/digest_answer.h"
#include "server/internal.h"

namespace http_auth {

namespace {

constexpr int http_ok = 200;
constexpr int http_bad_request = 400;
constexpr int http_unauthorized = 401;
constexpr int http_internal_error = 500;
constexpr int http_unavailable = 503;

// The client is asked to come back after the time in which the library asks
// the device-information service again.
constexpr char retry_after_line[] = "Retry-After: 3";
static_assert(identity_retry_seconds == 3, "retry_after_line names identity_retry_seconds");

// The longest Authentication-Info: "Authentication-Info: ", a nextnonce, qop,
// the longest rspauth, a cnonce of 1023 characters (the most the Digest
// check reads) and an nc of 8 digits, with the separators and quotes.
constexpr unsigned int longest_info =
    21 + (10 + 2 + nonce_text_length + 2) + (8 + 2) + (8 + 2 + (hash_text_capacity - 1)) + (9 + 2 + 1023) + (5 + 8) + 1;
static_assert(longest_info <= HTTP_AUTH_DECISION_HEADERS_CAPACITY);
static_assert(HTTP_AUTH_WWW_AUTH_MAX_CAPACITY <= HTTP_AUTH_DECISION_HEADERS_CAPACITY);
static_assert(sizeof retry_after_line <= HTTP_AUTH_DECISION_HEADERS_CAPACITY);

enum class offered_scheme { none, basic, digest, unclear };

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *text) noexcept {
  while (is_blank(*text)) {
    ++text;
  }
  return text;
}

template <size_t N>
bool starts_with_word(const char *text, const char (&word)[N]) noexcept {
  return ascii_case_equal_n(text, word, N - 1) && is_blank(text[N - 1]);
}

// Only a header that plainly starts with one scheme is judged. A Basic
// header that also holds the Digest token could otherwise be judged by its
// Digest part (with Basic disabled) while it names another user as Basic,
// and the web-service realm has no Basic at all; such headers, and any other
// scheme, count as no credentials.
offered_scheme scheme_of(const char *authorization, int realm_type) noexcept {
  if (authorization == nullptr) {
    return offered_scheme::none;
  }
  const char *start = skip_blanks(authorization);
  if (*start == '\0') {
    return offered_scheme::none;
  }
  if (starts_with_word(start, "Digest")) {
    return offered_scheme::digest;
  }
  if (realm_type != REALM_TYPE_WS && starts_with_word(start, "Basic") &&
      http_auth_find_token(authorization, "Digest") == nullptr) {
    return offered_scheme::basic;
  }
  return offered_scheme::unclear;
}

struct answer {
  int *http_status;
  char *headers;
  unsigned int headers_capacity;

  int finish(int http, int result) const noexcept {
    *http_status = http;
    return result;
  }
  int without_headers(int http, int result) const noexcept {
    headers[0] = '\0';
    return finish(http, result);
  }
};

// The challenge for a refusal, or why there is none: the device identity is
// not known yet (503, the client is asked to come back), or the library
// cannot make one (500, the challenge's status).
[[nodiscard]] int refuse(const answer &out, int realm_type, int refused) noexcept {
  int status = http_auth_server_www_auth(out.headers, out.headers_capacity, realm_type, refused);
  if (status == HTTP_AUTH_NOT_INITIALIZED && restart_closed_server() == HTTP_AUTH_OK) {
    status = http_auth_server_www_auth(out.headers, out.headers_capacity, realm_type, refused);
  }
  if (status == HTTP_AUTH_OK) {
    return out.finish(http_unauthorized, refused);
  }
  if (status != HTTP_AUTH_NOT_FOUND) {
    return out.without_headers(http_internal_error, status);
  }
  out.headers[0] = '\0';
  if (append_bounded(out.headers, out.headers_capacity, retry_after_line, sizeof retry_after_line) != HTTP_AUTH_OK) {
    return out.without_headers(http_internal_error, HTTP_AUTH_TARGET_TOO_SMALL);
  }
  return out.finish(http_unavailable, HTTP_AUTH_NOT_FOUND);
}

// What a Digest answer says of itself that the credential check does not
// look at: the uri it was computed over must be the request line's target
// (RFC 7616 section 3.4.6), and its realm the one the challenges name. An
// answer without these parameters is left to the check, which refuses it.
// HTTP_AUTH_OK to go on to the check; otherwise the answer is made. digest:
// where the scheme word begins.
[[nodiscard]] int check_digest_scope(const answer &out, const char *digest, const char *target, int realm_type,
                                     received_answer *read) noexcept {
  // The walk the verification would make, made here once for both: only a
  // uri longer than its buffer is read again, into the heap. A realm that
  // does not fit its buffer is longer than any realm served.
  read_answer_params(digest, current_digest_offer(), read);
  if (read_whole_uri(read) != HTTP_AUTH_OK) {
    return out.without_headers(http_internal_error, HTTP_AUTH_OTHER_ERROR);
  }
  if (read->uri_status == HTTP_AUTH_OK && std::strcmp(read->uri, target) != 0) {
    note_uri_mismatch(read->uri, target);
    return out.without_headers(http_bad_request, HTTP_AUTH_BAD_INPUT);
  }
  const int status = read->realm_status;
  const bool realm_too_long = status > static_cast<int>(sizeof read->request.realm);
  if (status == HTTP_AUTH_OK || realm_too_long) {
    // Checked before the credentials, so that an answer for another
    // protection space spends no nonce count. While the identity is
    // unknown no realm matches, and the challenge says why.
    const char *served = server_realm(realm_type);
    if (served == nullptr || realm_too_long || std::strcmp(read->request.realm, served) != 0) {
      return refuse(out, realm_type, HTTP_AUTH_BAD_CREDENTIALS);
    }
  }
  return HTTP_AUTH_OK;
}

// The credential check's answer; read (may be null) the scope check's walk.
[[nodiscard]] int check_credentials(const answer &out, const char *credentials, const char *method, int realm_type,
                                    int *scheme, char *user, unsigned int user_capacity,
                                    received_answer *read) noexcept {
  int status = authenticate_request(credentials, method, realm_type, out.headers, out.headers_capacity, scheme, user,
                                    user_capacity, false, read);
  // After a restart the check walks the header itself.
  if (status == HTTP_AUTH_NOT_INITIALIZED && restart_closed_server() == HTTP_AUTH_OK) {
    status = authenticate_request(credentials, method, realm_type, out.headers, out.headers_capacity, scheme, user,
                                  user_capacity, false);
  }
  if (status == HTTP_AUTH_OK) {
    return out.finish(http_ok, HTTP_AUTH_OK);
  }
  // The library cannot decide these credentials (their password file
  // cannot be read); that is logged once, not for every request.
  if (status == HTTP_AUTH_OTHER_ERROR) {
    return out.without_headers(http_internal_error, status);
  }
  return refuse(out, realm_type, status);
}

// What a request with credentials gets once the throttle let it be checked.
[[nodiscard]] int decide_credentials(const answer &out, offered_scheme kind, const char *method, const char *target,
                                     const char *authorization, int realm_type, int *scheme, char *user,
                                     unsigned int user_capacity, uint64_t began) noexcept {
  // This request's one look at the files: what changed before it began is
  // read again before its credentials are checked.
  look_for_file_changes_since(true, began);

  if (kind == offered_scheme::digest) {
    // The scope check's walk, which the verification takes over.
    received_answer read;
    // A header judged as Digest begins with the word after its blanks, so
    // that is where the token search would find it.
    int status = check_digest_scope(out, skip_blanks(authorization), target, realm_type, &read);
    if (status != HTTP_AUTH_OK) {
      return status;
    }
    return check_credentials(out, authorization, method, realm_type, scheme, user, user_capacity,
                             read.digest != nullptr ? &read : nullptr);
  }
  const char *credentials = kind == offered_scheme::basic ? authorization : "";
  return check_credentials(out, credentials, method, realm_type, scheme, user, user_capacity, nullptr);
}

}  // namespace

}  // namespace http_auth

using namespace http_auth;

namespace http_auth {
namespace {

[[nodiscard]] int decide(const char *method, const char *target, const char *authorization, int realm_type,
                         const char *client_address, int *http_status, int *scheme, char *user,
                         unsigned int user_capacity, char *headers, unsigned int headers_capacity,
                         uint64_t began) noexcept {
  if (http_status != nullptr) {
    *http_status = http_internal_error;
  }
  if (headers != nullptr && headers_capacity > 0) {
    headers[0] = '\0';
  }
  if (scheme != nullptr) {
    *scheme = HTTP_AUTH_SCHEME_NONE;
  }
  if (user != nullptr && user_capacity > 0) {
    user[0] = '\0';
  }
  if (method == nullptr || target == nullptr || http_status == nullptr || headers == nullptr || headers_capacity == 0 ||
      (user != nullptr && user_capacity == 0)) {
    return HTTP_AUTH_BAD_INPUT;
  }
  const answer out{http_status, headers, headers_capacity};

  const offered_scheme kind = scheme_of(authorization, realm_type);
  if (kind != offered_scheme::basic && kind != offered_scheme::digest) {
    return decide_credentials(out, kind, method, target, authorization, realm_type, scheme, user, user_capacity, began);
  }
  // The refusal throttle, keyed by the client's address, answers here:
  // before anything that costs, for a request that carries credentials.
  request_scope request(client_address);
  if (throttle_admit_client(client_address) > 0) {
    // Unchecked, and unspent, so that a good client's nonce count stays
    // usable; no line is logged.
    if (throttled_challenge(realm_type, out.headers, out.headers_capacity) == HTTP_AUTH_OK) {
      return out.finish(http_unauthorized, HTTP_AUTH_BAD_CREDENTIALS);
    }
    // No challenge to share: the ordinary refusal has the answer for each
    // case (the identity not known yet, the server closed).
    return refuse(out, realm_type, HTTP_AUTH_BAD_CREDENTIALS);
  }
  int status =
      decide_credentials(out, kind, method, target, authorization, realm_type, scheme, user, user_capacity, began);
  throttle_settle_client(client_address, refusal_counts(status, request.facts));
  return status;
}

}  // namespace
}  // namespace http_auth

HTTP_AUTH_EXPORT int http_auth_server_decide(const char *method, const char *target, const char *authorization,
                                             int realm_type, const char *client_address, int *http_status, int *scheme,
                                             char *user, unsigned int user_capacity, char *headers,
                                             unsigned int headers_capacity) noexcept {
  return decide(method, target, authorization, realm_type, client_address, http_status, scheme, user, user_capacity,
                headers, headers_capacity, 0);
}

HTTP_AUTH_EXPORT int http_auth_server_decide_begun(const char *method, const char *target, const char *authorization,
                                                   int realm_type, const char *client_address, int *http_status,
                                                   int *scheme, char *user, unsigned int user_capacity, char *headers,
                                                   unsigned int headers_capacity, unsigned long long began) noexcept {
  return decide(method, target, authorization, realm_type, client_address, http_status, scheme, user, user_capacity,
                headers, headers_capacity, began);
}
