// The Digest answer as a request received it: read in one walk over the
// header, which the host's whole decision shares (the scope check of the
// uri and realm, then the verification), and echoed into the
// Authentication-Info text of an accepted answer.
#pragma once

#include <cstdint>

#include "core/owners.h"
#include "server/internal.h"

namespace http_auth {

// Parameter capacities, terminator counted. The user name is bound to a
// nonce (nonce_user_capacity) and the realm is compared with the stored one,
// so neither may be longer than what those records hold.
inline constexpr unsigned int user_param_capacity = nonce_user_capacity;
inline constexpr unsigned int realm_param_capacity = realm_capacity;
inline constexpr unsigned int response_param_capacity = digest_text_capacity;
inline constexpr unsigned int qop_param_capacity = 9;
inline constexpr unsigned int nc_param_capacity = 9;  // 8 hexadecimal digits
inline constexpr unsigned int uri_initial_capacity = 1000;
inline constexpr unsigned int cnonce_param_capacity = 1024;
inline constexpr unsigned int algorithm_param_capacity = 12;

static_assert(user_param_capacity == 65 && realm_param_capacity == 57 && response_param_capacity == 33);

// Made for every request: each text starts empty, but only its terminator
// is written (nothing reads past a terminator), so that a request does not
// pay for clearing buffers sized for the longest values.
struct digest_request {
  digest_request() noexcept { user[0] = realm[0] = response[0] = qop[0] = nonce[0] = nc_text[0] = cnonce[0] = '\0'; }

  char user[user_param_capacity];
  char realm[realm_param_capacity];
  char response[hash_text_capacity];
  char qop[qop_param_capacity];
  char nonce[nonce_capacity];
  char nc_text[nc_param_capacity];
  uint32_t nc = 0;
  char cnonce[cnonce_param_capacity];
  char algorithm[digest_algorithm_name_capacity] = "MD5";
  digest_algorithm_choice choice{digest_algorithm::md5, false};
  bool qop_mode = false;
  // A userhash that names nobody: the request goes on as an unknown user's,
  // so that its refusal takes the steps and the pause of a wrong answer.
  bool name_unresolved = false;
  // The verification's response hashed up to its HA2 under the session key
  // that was last tried (the accepted one, once the answer is accepted):
  // rspauth differs from the response only in HA2, so it finishes this.
  // Not begun until the response is checked.
  request_digest_prefix rspauth_prefix;
};

// What the one walk over the header read, each parameter under its name,
// and the uri buffer it was read into. The verification's steps judge it in
// their order as if each parameter were read at its step (read_params gives
// exactly what each reader gives). The uri buffer is written only by the
// walk, and the request's texts are set up as digest_request says.
struct received_answer {
  // The Digest part of the header the walk read, and the offer that decided
  // how (the algorithm first, and the response's length).
  const char *digest = nullptr;
  digest_offer offer{};
  digest_request request;
  // Beyond MD5 the algorithm is read before the walk: unreadable, or a name
  // that is not offered (logged by the verification, when it gets there).
  bool algorithm_unreadable = false;
  bool algorithm_unsupported = false;
  int realm_status = HTTP_AUTH_NOT_FOUND;
  int response_status = HTTP_AUTH_NOT_FOUND;
  const char *qop_at = nullptr;
  int qop_status = HTTP_AUTH_NOT_FOUND;
  int nonce_status = HTTP_AUTH_NOT_FOUND;
  // Each with its status HTTP_AUTH_OK: the length of the value the walk
  // read, so that the digests need not measure it again.
  size_t nonce_length = 0;
  size_t nc_length = 0;
  size_t cnonce_length = 0;
  size_t uri_length = 0;
  // Taken over only in qop mode: until then the request keeps an empty nc
  // text.
  char nc_text[nc_param_capacity] = {};
  uint32_t nc = 0;
  int nc_status = HTTP_AUTH_NOT_FOUND;
  int cnonce_status = HTTP_AUTH_NOT_FOUND;
  // Taken over only with a cnonce and MD5 alone offered: until then the
  // request keeps the algorithm "MD5".
  char algorithm_text[algorithm_param_capacity] = {};
  const char *algorithm_at = nullptr;
  int algorithm_status = HTTP_AUTH_NOT_FOUND;
  // Nearly every uri fits the first buffer, in the answer on the stack: a
  // request needs no allocation. A longer one is read again into the heap
  // (read_whole_uri).
  char first_uri[uri_initial_capacity];
  unique_malloc<char> long_uri;
  const char *uri = first_uri;
  unsigned int uri_capacity = uri_initial_capacity;
  int uri_status = HTTP_AUTH_NOT_FOUND;
  // Where username* and a username token first occur, and userhash's value.
  answer_user_fields user_fields;
  // Whether the answer is checked against a user's own HA1.
  bool user_known = false;
};

// The walk over the Digest part at digest under offer into *answer; what it
// finds is judged later, by the scope check and the verification.
void read_answer_params(const char *digest, const digest_offer &offer, received_answer *answer) noexcept;
// A uri longer than the first buffer (uri_status the capacity it needs),
// read again into the heap: uri_status is then HTTP_AUTH_OK, or
// HTTP_AUTH_BAD_CREDENTIALS for a uri that does not read as a quoted value;
// HTTP_AUTH_OTHER_ERROR without memory. Nothing to do for any other status.
[[nodiscard]] int read_whole_uri(received_answer *answer) noexcept;
// Whether the two offers read an answer the same way.
[[nodiscard]] bool same_offer(const digest_offer &a, const digest_offer &b) noexcept;

// The Authentication-Info text of an accepted answer (RFC 2617 section
// 3.2.3) into info: rspauth made with session_key over uri as the client
// sent it (uri_length characters), a next nonce when the nonce is near its end. Empty when it would
// tell the client nothing; on failure empty, with the status. rspauth
// finishes request.rspauth_prefix when that has begun, which must then be
// the prefix under session_key; otherwise it is computed whole.
[[nodiscard]] int build_authentication_info(const digest_request &request, const char *session_key, const char *uri,
                                            size_t uri_length, char *info, unsigned int info_capacity) noexcept;

}  // namespace http_auth
