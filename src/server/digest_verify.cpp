// Digest request verification (RFC 2617 section 3.2.2, and RFC 7616 for the
// algorithms beyond MD5).
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/owners.h"
#include "parse/internal.h"
#include "server/digest_answer.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// A client that hashed a path with single backslashes but escaped each of
// them when it quoted the uri sends "\\" for every "\". Collapses each pair of
// backslashes into one, scanning on after the one kept, in place, and gives
// the length left. True when some pair was found.
bool collapse_backslash_pairs(char *uri, size_t *length) noexcept {
  bool found = false;
  const char *read = uri;
  char *write = uri;
  while (*read != '\0') {
    if (read[0] == '\\' && read[1] == '\\') {
      found = true;
      ++read;
    }
    *write++ = *read++;
  }
  *write = '\0';
  *length = static_cast<size_t>(write - uri);
  return found;
}

// The one wait of the verification: it makes guessing responses slow. It
// runs with no lock held, so other requests go on meanwhile; an interrupted
// pause is not resumed.
void pause_after_wrong_response() noexcept {
  struct timespec pause {};
  pause.tv_sec = 0;
  pause.tv_nsec = 20'000'000;
  nanosleep(&pause, nullptr);
}

// Clients that answer without qop while it is offered are logged when they
// start and again after a qop answer was accepted, not once per request.
constinit log_episode answers_without_qop;

// The HA1 an unknown user is checked with: the request then takes every step
// a known user's wrong answer takes (digests, retry, pause), so neither the
// time nor the status tells the two apart. Its value is irrelevant: an
// unknown user is refused whatever the comparison gives.
constexpr unsigned char dummy_ha1[max_hash_size] = {};

// The received response against the expected one, over the algorithm's text
// and its terminator: the received one is zero-filled past its text, so a
// shorter text differs at its terminator.
bool response_matches(digest_algorithm algorithm, const char (&expected)[hash_text_capacity],
                      const char (&received)[hash_text_capacity]) noexcept {
  return constant_time_equal(expected, received, digest_hash_text_length(algorithm) + 1);
}

// With several algorithms offered a client that insists on another one
// would log on every request: the message marks the start of such a run,
// and the next accepted request ends it.
constinit log_episode unsupported_algorithm_episode;

[[nodiscard]] int refuse_unsupported_algorithm(const char *algorithm) noexcept {
  if (unsupported_algorithm_episode.begin()) {
    syslog(LOG_ERR, "Unsupported value for 'algorithm': %s", algorithm);
  }
  return HTTP_AUTH_BAD_CREDENTIALS;
}

// The request digest of answer begun under key into prefix, with the
// lengths the walk read. In qop mode the qop is "auth" in some letter case;
// without qop nc and cnonce stay out of the digest.
[[nodiscard]] int begin_response(const received_answer &answer, const char *key,
                                 request_digest_prefix &prefix) noexcept {
  const digest_request &request = answer.request;
  const std::string_view nonce(request.nonce, answer.nonce_length);
  if (!request.qop_mode) {
    return prefix.begin(request.choice.algorithm, key, nonce, {}, {}, {});
  }
  return prefix.begin(request.choice.algorithm, key, nonce, {request.nc_text, answer.nc_length},
                      {request.cnonce, answer.cnonce_length}, {request.qop, sizeof "auth" - 1});
}

// A -sess client may keep the session key of its first cnonce while it
// sends a new cnonce with each request (RFC 2617 section 3.2.2.2), where
// another makes the key from each request's cnonce: a response that matches
// under the key the nonce was first answered with is accepted too, and that
// key then stands in session_key, and its prefix in the request's
// rspauth_prefix.
[[nodiscard]] bool answers_with_first_session_key(received_answer &answer, std::string_view method,
                                                  char session_key[hash_text_capacity]) noexcept {
  digest_request &request = answer.request;
  const digest_algorithm algorithm = request.choice.algorithm;
  unsigned char first[max_hash_size];
  char first_text[hash_text_capacity];
  char expected[hash_text_capacity];
  if (!nonce_session_key(request.nonce, first, digest_hash_size(algorithm))) {
    return false;
  }
  hash_to_hex(first, digest_hash_size(algorithm), first_text);
  explicit_bzero(first, sizeof first);
  request_digest_prefix prefix;
  if (begin_response(answer, first_text, prefix) != HTTP_AUTH_OK ||
      prefix.finish(method, {answer.uri, answer.uri_length}, nullptr, expected) != HTTP_AUTH_OK ||
      !response_matches(algorithm, expected, request.response)) {
    return false;
  }
  request.rspauth_prefix.copy_from(prefix);
  std::memcpy(session_key, first_text, sizeof first_text);
  return true;
}

// Step 1: the algorithm beyond MD5, and the realm, the user the answer
// names and the response as the walk read them. A name the server does not
// offer is refused like an unknown one.
[[nodiscard]] int check_answer_basics(received_answer *answer) noexcept {
  digest_request &request = answer->request;
  if (answer->algorithm_unreadable) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (answer->algorithm_unsupported) {
    return refuse_unsupported_algorithm(request.algorithm);
  }
  if (answer->realm_status != HTTP_AUTH_OK ||
      read_answer_user(answer->user_fields, answer->offer, request.choice.algorithm, request.realm, request.user,
                       sizeof request.user, &request.name_unresolved) != HTTP_AUTH_OK ||
      answer->response_status != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  return HTTP_AUTH_OK;
}

// Step 2: the realm the answer is for, and whether its user is known there:
// the user's HA1 into ha1, which the response is checked with, read in the
// same lookup that finds the user, so that the answer is judged by one state
// of the table (the dummy for an unknown user).
[[nodiscard]] int check_realm_and_user(int realm_type, received_answer *answer,
                                       unsigned char (&ha1)[max_hash_size]) noexcept {
  digest_request &request = answer->request;
  // Until the device identity is known the server has no realm, so no
  // answer can be for it; the host's challenge says the same.
  const char *served_realm = server_realm(realm_type);
  if (served_realm == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }
  // An answer for the other realm never counts here, even from a user that
  // realm knows: the web-service accounts do not open the device's pages.
  if (std::strcmp(request.realm, served_realm) != 0) {
    return HTTP_AUTH_BAD_NONCE;
  }
  // An unknown user goes on with the dummy HA1 (see dummy_ha1).
  answer->user_known =
      !request.name_unresolved && lookup_algorithm_ha1(request.choice.algorithm, request.user, request.realm, ha1) == 0;
  if (!answer->user_known) {
    std::memcpy(ha1, dummy_ha1, sizeof ha1);
  }
  return HTTP_AUTH_OK;
}

// Step 3: qop, required while it is offered, and the one qop offered.
[[nodiscard]] int check_qop(received_answer *answer) noexcept {
  digest_request &request = answer->request;
  if (answer->qop_at != nullptr) {
    if (!qop_enabled.get()) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    // A qop without a readable value is taken as no qop at all (RFC 2069
    // form); a readable value must be the one qop this server offers.
    if (answer->qop_status == HTTP_AUTH_OK) {
      if (!ascii_case_equal(request.qop, "auth")) {
        return HTTP_AUTH_BAD_CREDENTIALS;
      }
      request.qop_mode = true;
    } else {
      request.qop[0] = '\0';
    }
  }
  // Without qop there is no nonce count: one answer could be sent again for
  // the nonce's whole lifetime. While qop is offered, it is required.
  if (!request.qop_mode && qop_enabled.get()) {
    if (answers_without_qop.begin()) {
      syslog(LOG_ERR, "Digest answer without qop refused: qop \"auth\" is required");
    }
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  return HTTP_AUTH_OK;
}

// Step 4: the nonce, its count in qop mode, and the whole uri.
[[nodiscard]] int read_nonce_count_and_uri(received_answer *answer) noexcept {
  digest_request &request = answer->request;
  if (answer->nonce_status != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (request.qop_mode) {
    if (answer->nc_status != HTTP_AUTH_OK) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    std::memcpy(request.nc_text, answer->nc_text, sizeof answer->nc_text);
    request.nc = answer->nc;
  }
  // The nonce cache takes a count of 0 for "no count", which nothing spends.
  if (request.qop_mode && request.nc == 0) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  // Longer than the first buffer: read again at the size it needs.
  if (int status = read_whole_uri(answer); status != HTTP_AUTH_OK) {
    return status;
  }
  return answer->uri_status == HTTP_AUTH_OK ? HTTP_AUTH_OK : HTTP_AUTH_BAD_CREDENTIALS;
}

// Step 5: the cnonce (with its algorithm when MD5 alone is offered).
[[nodiscard]] int check_cnonce(const digest_offer &offer, received_answer *answer) noexcept {
  digest_request &request = answer->request;
  if (answer->cnonce_status != HTTP_AUTH_OK) {
    if (request.qop_mode) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    request.cnonce[0] = '\0';
  } else {
    if (!qop_enabled.get()) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    // The cnonce is echoed into Authentication-Info: a line break in it
    // would let the client add headers of its own to the response.
    if (std::strpbrk(request.cnonce, "\r\n") != nullptr) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    if (offer.md5_only() && answer->algorithm_at != nullptr) {
      if (answer->algorithm_status != HTTP_AUTH_OK) {
        return HTTP_AUTH_BAD_CREDENTIALS;
      }
      static_assert(sizeof answer->algorithm_text <= sizeof request.algorithm);
      std::memcpy(request.algorithm, answer->algorithm_text, sizeof answer->algorithm_text);
      // Such a client sends it with every request: as with several
      // algorithms offered, the line marks the start of a run.
      if (!ascii_case_equal(request.algorithm, "MD5")) {
        return refuse_unsupported_algorithm(request.algorithm);
      }
    }
  }
  // A session key is bound to the client's nonce.
  if (request.choice.session && request.cnonce[0] == '\0') {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  return HTTP_AUTH_OK;
}

// Step 6: the response against the HA1 of step 2 (the dummy for an unknown
// user), retried over the uri with its doubled backslashes collapsed; a wrong
// answer costs the pause. The session key and the response's prefix under
// it are kept for rspauth.
[[nodiscard]] int check_response(const char *method, received_answer *answer, const unsigned char (&ha1)[max_hash_size],
                                 char (&session_key)[hash_text_capacity]) noexcept {
  digest_request &request = answer->request;
  const digest_algorithm algorithm = request.choice.algorithm;
  const bool user_known = answer->user_known;
  char expected[hash_text_capacity];
  // The prefix does not hold the uri: the retry below finishes it again.
  request_digest_prefix &prefix = request.rspauth_prefix;
  const std::string_view method_text(method);
  if (compute_session_key(request.choice, ha1, request.nonce, request.cnonce, session_key) != HTTP_AUTH_OK ||
      begin_response(*answer, session_key, prefix) != HTTP_AUTH_OK ||
      prefix.finish(method_text, {answer->uri, answer->uri_length}, nullptr, expected) != HTTP_AUTH_OK) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  // The comparison runs for an unknown user too: both refusals do the same.
  bool matched = response_matches(algorithm, expected, request.response);
  if (!matched && request.choice.session) {
    matched = answers_with_first_session_key(*answer, method_text, session_key);
  }
  if (matched && user_known) {
    return HTTP_AUTH_OK;
  }
  unique_malloc<char> collapsed(static_cast<char *>(std::malloc(answer->uri_capacity)));
  if (!collapsed) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  std::memcpy(collapsed.get(), answer->uri, answer->uri_length + 1);
  size_t collapsed_length = 0;
  bool retry = collapse_backslash_pairs(collapsed.get(), &collapsed_length);
  if (retry && prefix.finish(method_text, {collapsed.get(), collapsed_length}, nullptr, expected) != HTTP_AUTH_OK) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  if (!retry || !(response_matches(algorithm, expected, request.response) && user_known)) {
    pause_after_wrong_response();
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  return HTTP_AUTH_OK;
}

// The steps over an answer as the walk read it.
[[nodiscard]] int verify_answer(received_answer &answer, const digest_offer &offer, const char *method, int realm_type,
                                char *info, unsigned int info_capacity, char *user,
                                unsigned int user_capacity) noexcept {
  char session_key[hash_text_capacity];
  unsigned char ha1[max_hash_size];
  int status = check_answer_basics(&answer);
  if (status == HTTP_AUTH_OK) {
    status = check_realm_and_user(realm_type, &answer, ha1);
  }
  if (status == HTTP_AUTH_OK) {
    status = check_qop(&answer);
  }
  if (status == HTTP_AUTH_OK) {
    status = read_nonce_count_and_uri(&answer);
  }
  if (status == HTTP_AUTH_OK) {
    status = check_cnonce(offer, &answer);
  }
  // An account under guessing takes no new answers, except on the nonces
  // its own sign-ins bound.
  if (status == HTTP_AUTH_OK && !admit_account_answer(answer.request.user, answer.user_known, answer.request.nonce)) {
    status = HTTP_AUTH_BAD_CREDENTIALS;
  } else if (status == HTTP_AUTH_OK) {
    status = check_response(method, &answer, ha1, session_key);
    settle_account_answer(answer.request.user, status == HTTP_AUTH_BAD_CREDENTIALS);
  }
  // The HA1 stands for the password: no copy of it outlives the check.
  explicit_bzero(ha1, sizeof ha1);
  // Only now is the answer known right for its user: the nonce's count is
  // spent for that user alone (check_nonce refuses a nonce bound to another
  // before it touches the counts).
  const digest_request &request = answer.request;
  if (status == HTTP_AUTH_OK) {
    const digest_algorithm algorithm = request.choice.algorithm;
    unsigned char key_bytes[max_hash_size];
    const bool keeps_key = request.choice.session && hex_to_hash(session_key, digest_hash_size(algorithm), key_bytes);
    status = check_nonce(request.user, request.nonce, request.qop_mode ? request.nc : 0,
                         keeps_key ? key_bytes : nullptr, digest_hash_size(algorithm));
    explicit_bzero(key_bytes, sizeof key_bytes);
  }
  if (status != HTTP_AUTH_OK) {
    return status;
  }
  if (request.qop_mode) {
    static_cast<void>(answers_without_qop.end());
  }
  status = build_authentication_info(request, session_key, answer.uri, answer.uri_length, info, info_capacity);
  if (status != HTTP_AUTH_OK) {
    return status;
  }
  (void)unsupported_algorithm_episode.end();
  return report_accepted_user(request.user, user, user_capacity);
}

}  // namespace

int verify_digest_request(const char *authorization, const char *method, int realm_type, char *info,
                          unsigned int info_capacity, char *user, unsigned int user_capacity,
                          received_answer *read) noexcept {
  const digest_offer offer = current_digest_offer();
  if (read != nullptr && same_offer(read->offer, offer)) {
    return verify_answer(*read, offer, method, realm_type, info, info_capacity, user, user_capacity);
  }
  const char *digest = http_auth_find_token(authorization, "Digest");
  if (digest == nullptr) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  received_answer own;
  read_answer_params(digest, offer, &own);
  return verify_answer(own, offer, method, realm_type, info, info_capacity, user, user_capacity);
}

}  // namespace http_auth
