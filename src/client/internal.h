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

// The cnonce: 16 bytes of the kernel's random source as 32 lowercase
// hexadecimal digits (RFC 2617, 4.9: the client's guard against chosen
// plaintext, so not guessable, and nothing that names the device).
inline constexpr unsigned int cnonce_random_bytes = 16;
// Room for a cnonce of up to 64 characters: the library's own 32, or a
// longer one such as RFC 7616's examples use (44).
inline constexpr unsigned int cnonce_text_capacity = 65;
static_assert(2 * cnonce_random_bytes < cnonce_text_capacity);
static_assert(cnonce_text_capacity <= client_value_capacity);

// How many nonces left behind a slot remembers with their counts: a nonce
// met again is answered with its next count, never with one it was sent
// with before.
inline constexpr unsigned int client_nonce_memory = 16;

// A nonce that the slot has answered under and left.
struct used_nonce {
  // MD5 of the nonce text: enough to know it again, in a fixed size.
  unsigned char digest[md5_digest_size];
  // The count of the last request sent under it; 0 marks a free entry.
  uint32_t count;
  // Left because the server named a nextnonce: the server moved the client
  // on, so a challenge that still shows it does not bring it back.
  bool replaced;
  // The cnonce of its -sess session key.
  char cnonce[cnonce_text_capacity];
};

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
  // The nonces answered under before the current one; the oldest entry
  // makes room for a new one.
  used_nonce used[client_nonce_memory];
  unsigned int next_used;
};

extern client_slot origin_slot GUARDED_BY(http_auth_mutex);
extern client_slot proxy_slot GUARDED_BY(http_auth_mutex);

[[nodiscard]] bool init_client_slot(client_slot *slot, const char *user, const char *password) noexcept;
[[nodiscard]] int build_basic_authorization(char *out, unsigned int size, client_slot *slot, int target) noexcept
    REQUIRES(http_auth_mutex);
[[nodiscard]] int build_digest_authorization(const char *challenge, const char *auth_info, const char *uri,
                                             const char *method, char *out, unsigned int size, int target) noexcept;
// "%08x" of a nonce count and the terminator.
inline constexpr unsigned int nonce_count_text_capacity = 9;

// Readers of a challenge's values that the request building and the nonce
// tracking share.
[[nodiscard]] bool holds_line_break(const char *value) noexcept;
void log_unreadable(bool nextnonce, int status) noexcept;
[[nodiscard]] bool has_token_param(const char *challenge, const char *name, const char *value) noexcept;

// What the rspauth check of the slot's last request needs, kept when the
// request is built.
void remember_request(client_slot *slot, const char *uri) noexcept REQUIRES(http_auth_mutex);

// What track_nextnonce did with the slot's nonce.
enum class nonce_move {
  fresh,     // a nonce not answered under before: count 1
  same,      // the current nonce goes on: the next count
  resumed,   // back to a nonce answered under before: its next count, its -sess cnonce
  unusable,  // the nonce or nextnonce could not be read (logged); nothing changed
};
[[nodiscard]] nonce_move track_nextnonce(const char *auth_info, const char *challenge, client_slot *slot) noexcept;
// Checks the rspauth of the response to the slot's last Digest request.
[[nodiscard]] int check_authentication_info(const char *auth_info, int target) noexcept;

// A fresh cnonce into dst; false (logged) when the kernel gave no random
// bytes. Defined alone in its own object so that a test can link a cnonce of
// its choosing in its place.
[[nodiscard]] bool make_cnonce(char dst[cnonce_text_capacity]) noexcept;

}  // namespace http_auth
