// The Digest answer as a request received it, shared by its verification and
// the Authentication-Info text of an accepted answer.
#pragma once

#include <cstdint>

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

struct digest_request {
  char user[user_param_capacity] = {};
  char realm[realm_param_capacity] = {};
  char response[hash_text_capacity] = {};
  char qop[qop_param_capacity] = {};
  char nonce[nonce_capacity] = {};
  char nc_text[nc_param_capacity] = {};
  uint32_t nc = 0;
  char cnonce[cnonce_param_capacity] = {};
  char algorithm[digest_algorithm_name_capacity] = "MD5";
  digest_algorithm_choice choice{digest_algorithm::md5, false};
  bool qop_mode = false;
  // A userhash that names nobody: the request goes on as an unknown user's,
  // so that its refusal takes the steps and the pause of a wrong answer.
  bool name_unresolved = false;
};

// The Authentication-Info text of an accepted answer (RFC 2617 section
// 3.2.3) into info: rspauth made with session_key over uri as the client
// sent it, a next nonce when the nonce is near its end. Empty when it would
// tell the client nothing; on failure empty, with the status.
[[nodiscard]] int build_authentication_info(const digest_request &request, const char *session_key, const char *uri,
                                            char *info, unsigned int info_capacity) noexcept;

}  // namespace http_auth
