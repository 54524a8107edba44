// The digest values of RFC 2617, section 3.2.2. Server and client call the
// same functions, so both sides agree by construction.
#include <strings.h>

#include <cstring>

#include "crypto/internal.h"

namespace http_auth {
namespace {

constexpr unsigned int digest_text_length = 2 * md5_digest_size;
static_assert(digest_text_capacity == digest_text_length + 1);

inline void feed_text(md5_context *context, const char *text) noexcept {
  md5_update(context, text, static_cast<uint32_t>(std::strlen(text)));
}

inline void feed_colon(md5_context *context) noexcept {
  md5_update(context, ":", 1);
}

inline void finish_as_text(md5_context *context, char out[digest_text_capacity]) noexcept {
  unsigned char digest[md5_digest_size];
  md5_final(digest, context);
  md5_to_hex(digest, out);
}

}  // namespace

void digest_ha1(const char *user, const char *realm, const char *password,
                unsigned char ha1[md5_digest_size]) noexcept {
  md5_context context;
  md5_init(&context);
  feed_text(&context, user);
  feed_colon(&context);
  feed_text(&context, realm);
  feed_colon(&context);
  feed_text(&context, password);
  md5_final(ha1, &context);
}

void digest_session_ha1(const char *algorithm, const char *nonce, const char *cnonce,
                        const unsigned char ha1[md5_digest_size], char out[digest_text_capacity]) noexcept {
  char ha1_text[digest_text_capacity];
  md5_to_hex(ha1, ha1_text);
  if (strcasecmp(algorithm, "md5-sess") != 0) {
    std::memcpy(out, ha1_text, digest_text_capacity);
    return;
  }
  // The HA1 text, not its 16 raw bytes: the reading of RFC 2617's A1 that
  // the common clients and servers share.
  md5_context context;
  md5_init(&context);
  md5_update(&context, ha1_text, digest_text_length);
  feed_colon(&context);
  feed_text(&context, nonce);
  feed_colon(&context);
  feed_text(&context, cnonce);
  finish_as_text(&context, out);
}

void digest_response(const char *ha1_text, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                     const char *method, const char *uri, const char *entity_hash,
                     char out[digest_text_capacity]) noexcept {
  md5_context context;
  md5_init(&context);
  feed_text(&context, method);
  feed_colon(&context);
  feed_text(&context, uri);
  if (strcasecmp(qop, "auth-int") == 0) {
    feed_colon(&context);
    md5_update(&context, entity_hash, digest_text_length);
  }
  char ha2_text[digest_text_capacity];
  finish_as_text(&context, ha2_text);

  md5_init(&context);
  md5_update(&context, ha1_text, digest_text_length);
  feed_colon(&context);
  feed_text(&context, nonce);
  feed_colon(&context);
  // Without qop the response takes the RFC 2069 form, which has no nonce
  // count and no cnonce.
  if (qop[0] != '\0') {
    feed_text(&context, nc);
    feed_colon(&context);
    feed_text(&context, cnonce);
    feed_colon(&context);
    feed_text(&context, qop);
    feed_colon(&context);
  }
  md5_update(&context, ha2_text, digest_text_length);
  finish_as_text(&context, out);
}

}  // namespace http_auth
