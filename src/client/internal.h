// Client side: the credentials of the two targets and the answers to their
// challenges.
#pragma once

#include <cstdint>

#include "core/internal.h"
#include "crypto/internal.h"

namespace http_auth {

inline constexpr int CLIENT_TARGET_PROXY = 1;
inline constexpr int CLIENT_TARGET_ORIGIN = 2;

inline constexpr unsigned int client_credential_capacity = 100;  // 99 characters
inline constexpr unsigned int client_basic_capacity = 400;
inline constexpr unsigned int client_value_capacity = 1024;
inline constexpr unsigned int client_realm_capacity = 57;
inline constexpr unsigned int client_qop_capacity = 9;
// The longest algorithm name known, "SHA-512-256-sess", and its terminator.
inline constexpr unsigned int client_algorithm_capacity = 17;
inline constexpr unsigned int client_uri_capacity = 1024;

struct client_slot {
  uint32_t nonce_count;
  char user[client_credential_capacity];
  char password[client_credential_capacity];
  char basic_credentials[client_basic_capacity];
  uint32_t challenge_parsed;
  unsigned char ha1[max_hash_size];
  char session_key[hash_text_capacity];
  char cnonce[client_value_capacity];
  char nonce[client_value_capacity];
  char realm[client_realm_capacity];
  char qop[client_qop_capacity];
  char algorithm[client_algorithm_capacity];
  char opaque[client_value_capacity];
  // What the parsed challenge asked for beyond RFC 2617: the hash of its
  // algorithm (MD5 when it named none), userhash=true and charset=UTF-8.
  digest_algorithm_choice hash;
  bool userhash;
  bool charset_utf8;
  // The hex hash of user ":" realm, sent as the user name under userhash.
  char user_hash[hash_text_capacity];
  // The last Digest request, for the check of the server's rspauth: its uri
  // (or, for a uri too long to keep, the rspauth expected for it, made when
  // the request was built).
  bool sent_digest;
  bool sent_uri_kept;
  char sent_uri[client_uri_capacity];
  char expected_rspauth[hash_text_capacity];
};

extern client_slot origin_slot GUARDED_BY(http_auth_mutex);
extern client_slot proxy_slot GUARDED_BY(http_auth_mutex);

[[nodiscard]] bool init_client_slot(client_slot *slot, const char *user, const char *password) noexcept;
[[nodiscard]] int build_basic_authorization(char *out, unsigned int size, client_slot *slot, int target) noexcept
    REQUIRES(http_auth_mutex);
[[nodiscard]] int build_digest_authorization(const char *challenge, const char *auth_info, const char *uri,
                                             const char *method, char *out, unsigned int size, int target) noexcept;
// 0 new nonce, 1 same nonce, -1 error (logged).
[[nodiscard]] int track_nextnonce(const char *auth_info, const char *challenge, client_slot *slot) noexcept;
// Checks the rspauth of the response to the slot's last Digest request.
[[nodiscard]] int check_authentication_info(const char *auth_info, int target) noexcept;

// The cnonce of a qop request: uptime_seconds, the serial text and
// next_random, written one after the other ("%lu%s%ld") into dst. Defined
// alone in its own object so that a test can link a cnonce of its choosing
// in its place (the format can only end in a digit).
void make_cnonce(char *dst, unsigned int capacity, const char *serial) noexcept;
// random() of the C library generator, which the first qop request seeds.
// Defined alone in its own object so that a test can link a fixed sequence
// in its place.
long next_random() noexcept;

}  // namespace http_auth
