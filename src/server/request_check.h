// The request entry and the Digest verification.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"
#include "server/digest_offer.h"
#include "server/nonce_cache.h"

namespace http_auth {

inline constexpr unsigned int basic_decode_capacity = 500;

// 0 with *user and *password malloc'ed for the caller, or -1 with nothing
// allocated; HTTP_AUTH_BAD_CREDENTIALS (nothing allocated) for Basic
// credentials whose decoded bytes hold a NUL.
[[nodiscard]] int parse_basic_credentials(const char *authorization, char **user, char **password) noexcept;
// The user name parameters of a Digest answer as the caller's one walk over
// the header (read_params) found them: where username* and a username
// token first occur in the whole text (http_auth_find_token's answer), the
// username value's status (read into the user buffer), and userhash's value
// at its first occurrence. The scratch buffers take the values that only
// matter by where they are.
inline constexpr unsigned int userhash_param_capacity = 6;  // "true" or "false"
struct answer_user_fields {
  const char *ext_at = nullptr;
  const char *plain_at = nullptr;
  int plain_status = HTTP_AUTH_NOT_FOUND;
  const char *userhash_at = nullptr;
  int userhash_status = HTTP_AUTH_NOT_FOUND;
  char userhash[userhash_param_capacity] = "";
  char ext_scratch[2] = "";
  char plain_scratch[2] = "";
};
// The user a Digest answer names, into user (which holds the username value
// the walk read): username as received, the plain name of username* (for
// names beyond ASCII, where the offer allows it), or with userhash=true the
// user whose hash of user ":" realm username holds (*unresolved set when it
// names nobody; user then holds the hash text). HTTP_AUTH_BAD_CREDENTIALS
// for a missing or malformed name.
[[nodiscard]] int read_answer_user(const answer_user_fields &read, const digest_offer &offer,
                                   digest_algorithm algorithm, const char *realm, char *user,
                                   unsigned int user_capacity, bool *unresolved) noexcept;
struct received_answer;
// realm_type names the realm the answer must be for (REALM_TYPE_WS: the
// web-service realm, any other value: the device realm). user (may be
// null): receives the accepted user name, as the export
// http_auth_server_authenticate describes. read (may be null): the walk
// over this same header that the caller made (the host's decision, for its
// scope check), judged here in place of a walk of its own unless it was made
// under another offer (a policy reload between the two).
[[nodiscard]] int verify_digest_request(const char *authorization, const char *method, int realm_type, char *info,
                                        unsigned int info_capacity, char *user = nullptr,
                                        unsigned int user_capacity = 0, received_answer *read = nullptr) noexcept;
// http_auth_server_authenticate; look_at_files false for a caller that has
// made this request's look at the files itself; read as above, for the
// Digest check.
[[nodiscard]] int authenticate_request(const char *authorization, const char *method, int realm_type, char *info,
                                       unsigned int info_capacity, int *scheme, char *user, unsigned int user_capacity,
                                       bool look_at_files, received_answer *read = nullptr) noexcept;
// The accepted name into the host's user buffer: HTTP_AUTH_OK (nothing to do
// for a null buffer), or HTTP_AUTH_TARGET_TOO_SMALL with the buffer left as
// it was when the name does not fit.
[[nodiscard]] int report_accepted_user(const char *name, char *user, unsigned int user_capacity) noexcept;
// Every accepted name fits the capacity the public header promises.
static_assert(HTTP_AUTH_USER_CAPACITY >= basic_decode_capacity - 1 && HTTP_AUTH_USER_CAPACITY >= nonce_user_capacity);

}  // namespace http_auth
