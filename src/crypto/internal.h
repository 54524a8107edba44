// Encodings and digests: Base64, MD5 with its text form, and the RFC 2617
// digest values.
#pragma once

#include <cstdint>

#include "core/internal.h"

namespace http_auth {

inline constexpr unsigned int md5_digest_size = 16;
// 32 lowercase hexadecimal characters and the terminator.
inline constexpr unsigned int digest_text_capacity = 2 * md5_digest_size + 1;

// Number of characters written (no terminator), or -1 when the capacity is
// below 4 * ((length + 2) / 3); dst is then untouched.
int base64_encode(char *dst, uint32_t capacity, const unsigned char *src, uint32_t length) noexcept;
// Number of bytes written (no terminator), or -1 when a group does not fit.
// Skips every byte outside the alphabet; '=' ends the decoding.
int base64_decode(unsigned char *dst, uint32_t capacity, const char *src, uint32_t length) noexcept;

struct md5_context {
  uint32_t state[4];
  uint32_t count[2];  // bits fed so far, low word first
  unsigned char buffer[64];
};

void md5_init(md5_context *context) noexcept;
void md5_update(md5_context *context, const void *data, uint32_t length) noexcept;
// Writes the digest and zeroes the whole context.
void md5_final(unsigned char digest[md5_digest_size], md5_context *context) noexcept;
void md5_to_hex(const unsigned char digest[md5_digest_size], char text[digest_text_capacity]) noexcept;
// Reads exactly 32 characters as 16 strtol-like base-16 pairs.
void hex_to_md5(const char *text, unsigned char digest[md5_digest_size]) noexcept;

// HA1 = MD5(user ":" realm ":" password).
void digest_ha1(const char *user, const char *realm, const char *password,
                unsigned char ha1[md5_digest_size]) noexcept;
// The session key text: MD5(HA1 text ":" nonce ":" cnonce) for md5-sess in
// any case, else the HA1 text.
void digest_session_ha1(const char *algorithm, const char *nonce, const char *cnonce,
                        const unsigned char ha1[md5_digest_size], char out[digest_text_capacity]) noexcept;
// The request digest text. ha1_text and entity_hash are read as exactly 32
// characters; entity_hash only for qop auth-int (it may be null otherwise).
void digest_response(const char *ha1_text, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                     const char *method, const char *uri, const char *entity_hash,
                     char out[digest_text_capacity]) noexcept;

}  // namespace http_auth
