// The digest values of RFC 2617, section 3.2.2, and of RFC 7616, section
// 3.4, which keeps the formulas and changes the hash. Server and client call
// the same functions, so both sides agree by construction.

#include <cstring>

#include "crypto/internal.h"

namespace http_auth {
namespace {

constexpr unsigned int digest_text_length = 2 * md5_digest_size;
static_assert(digest_text_capacity == digest_text_length + 1);

inline void feed_text(md5_context *context, const char *text) noexcept {
  md5_update(context, text, static_cast<uint32_t>(std::strlen(text)));
}

inline void feed_colon(md5_context *context) noexcept { md5_update(context, ":", 1); }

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
  if (!ascii_case_equal(algorithm, "md5-sess")) {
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
  if (ascii_case_equal(qop, "auth-int")) {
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

// ---- Any algorithm of RFC 7616 ------------------------------------------
//
// Each value is computed into the call's own buffer and copied out only when
// the whole computation succeeded.

int compute_ha1(digest_algorithm algorithm, const char *user, const char *realm, const char *password,
                unsigned char ha1[max_hash_size]) noexcept {
  hash_context context;
  if (int status = context.begin(algorithm); status != HTTP_AUTH_OK) {
    return status;
  }
  context.update(user);
  context.update(":", 1);
  context.update(realm);
  context.update(":", 1);
  context.update(password);
  unsigned char digest[max_hash_size];
  if (int status = context.finish(digest); status != HTTP_AUTH_OK) {
    return status;
  }
  std::memcpy(ha1, digest, digest_hash_size(algorithm));
  return HTTP_AUTH_OK;
}

int compute_userhash(digest_algorithm algorithm, const char *user, const char *realm,
                     char out[hash_text_capacity]) noexcept {
  hash_context context;
  if (int status = context.begin(algorithm); status != HTTP_AUTH_OK) {
    return status;
  }
  context.update(user);
  context.update(":", 1);
  context.update(realm);
  char text[hash_text_capacity];
  if (int status = context.finish_text(text); status != HTTP_AUTH_OK) {
    return status;
  }
  std::memcpy(out, text, digest_hash_text_length(algorithm) + 1);
  return HTTP_AUTH_OK;
}

int compute_session_key(const digest_algorithm_choice &choice, const unsigned char *ha1, const char *nonce,
                        const char *cnonce, char out[hash_text_capacity]) noexcept {
  const unsigned int text_length = digest_hash_text_length(choice.algorithm);
  char ha1_text[hash_text_capacity];
  hash_to_hex(ha1, digest_hash_size(choice.algorithm), ha1_text);
  if (!choice.session) {
    std::memcpy(out, ha1_text, text_length + 1);
    return HTTP_AUTH_OK;
  }
  // The HA1 text, not its raw bytes, as RFC 7616 spells A1 for the -sess
  // forms (and as the common clients read RFC 2617's md5-sess).
  hash_context context;
  if (int status = context.begin(choice.algorithm); status != HTTP_AUTH_OK) {
    return status;
  }
  context.update(ha1_text, text_length);
  context.update(":", 1);
  context.update(nonce);
  context.update(":", 1);
  context.update(cnonce);
  char text[hash_text_capacity];
  if (int status = context.finish_text(text); status != HTTP_AUTH_OK) {
    return status;
  }
  std::memcpy(out, text, text_length + 1);
  return HTTP_AUTH_OK;
}

namespace {

// H(method ":" uri [":" entity_hash]) as text.
[[nodiscard]] int compute_ha2(digest_algorithm algorithm, std::string_view method, std::string_view uri, bool auth_int,
                              const char *entity_hash, char ha2_text[hash_text_capacity]) noexcept {
  hash_context context;
  if (int status = context.begin(algorithm); status != HTTP_AUTH_OK) {
    return status;
  }
  context.update(method.data(), method.size());
  context.update(":", 1);
  context.update(uri.data(), uri.size());
  if (auth_int) {
    context.update(":", 1);
    context.update(entity_hash, digest_hash_text_length(algorithm));
  }
  return context.finish_text(ha2_text);
}

// The request digest's beginning, up to its HA2: session_key ":" nonce ":",
// then nc ":" cnonce ":" qop ":" with a qop. Without qop the response takes
// the RFC 2069 form, which has no nonce count and no cnonce.
[[nodiscard]] int begin_request_digest(hash_context &context, digest_algorithm algorithm, const char *session_key,
                                       std::string_view nonce, std::string_view nc, std::string_view cnonce,
                                       std::string_view qop) noexcept {
  if (int status = context.begin(algorithm); status != HTTP_AUTH_OK) {
    return status;
  }
  context.update(session_key, digest_hash_text_length(algorithm));
  context.update(":", 1);
  context.update(nonce.data(), nonce.size());
  context.update(":", 1);
  if (!qop.empty()) {
    context.update(nc.data(), nc.size());
    context.update(":", 1);
    context.update(cnonce.data(), cnonce.size());
    context.update(":", 1);
    context.update(qop.data(), qop.size());
    context.update(":", 1);
  }
  return HTTP_AUTH_OK;
}

// Ends the request digest begun in context with ha2_text, into out.
[[nodiscard]] int finish_request_digest(hash_context &context, digest_algorithm algorithm,
                                        const char (&ha2_text)[hash_text_capacity],
                                        char out[hash_text_capacity]) noexcept {
  const unsigned int text_length = digest_hash_text_length(algorithm);
  context.update(ha2_text, text_length);
  char text[hash_text_capacity];
  if (int status = context.finish_text(text); status != HTTP_AUTH_OK) {
    return status;
  }
  std::memcpy(out, text, text_length + 1);
  return HTTP_AUTH_OK;
}

}  // namespace

int compute_request_digest(digest_algorithm algorithm, const char *session_key, const char *nonce, const char *nc,
                           const char *cnonce, const char *qop, const char *method, const char *uri,
                           const char *entity_hash, char out[hash_text_capacity]) noexcept {
  char ha2_text[hash_text_capacity];
  if (int status = compute_ha2(algorithm, method, uri, ascii_case_equal(qop, "auth-int"), entity_hash, ha2_text);
      status != HTTP_AUTH_OK) {
    return status;
  }
  hash_context context;
  if (int status = begin_request_digest(context, algorithm, session_key, nonce, nc, cnonce, qop);
      status != HTTP_AUTH_OK) {
    return status;
  }
  return finish_request_digest(context, algorithm, ha2_text, out);
}

int request_digest_prefix::begin(digest_algorithm algorithm, const char *session_key, std::string_view nonce,
                                 std::string_view nc, std::string_view cnonce, std::string_view qop) noexcept {
  ready_ = false;
  algorithm_ = algorithm;
  auth_int_ = qop.size() == 8 && ascii_case_equal_n(qop.data(), "auth-int", 8);
  if (int status = begin_request_digest(context_, algorithm, session_key, nonce, nc, cnonce, qop);
      status != HTTP_AUTH_OK) {
    return status;
  }
  ready_ = true;
  return HTTP_AUTH_OK;
}

int request_digest_prefix::finish(std::string_view method, std::string_view uri, const char *entity_hash,
                                  char out[hash_text_capacity]) const noexcept {
  if (!ready_) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  char ha2_text[hash_text_capacity];
  if (int status = compute_ha2(algorithm_, method, uri, auth_int_, entity_hash, ha2_text); status != HTTP_AUTH_OK) {
    return status;
  }
  hash_context context;
  context.copy_from(context_);
  const int status = finish_request_digest(context, algorithm_, ha2_text, out);
  context.clear();
  return status;
}

void request_digest_prefix::copy_from(const request_digest_prefix &other) noexcept {
  clear();
  if (!other.ready_) {
    return;
  }
  context_.copy_from(other.context_);
  algorithm_ = other.algorithm_;
  auth_int_ = other.auth_int_;
  ready_ = other.ready_;
}

void request_digest_prefix::clear() noexcept {
  // Nothing was fed to a prefix that never began: a request that is refused
  // early pays for no wipe.
  if (ready_) {
    context_.clear();
  }
  ready_ = false;
}

}  // namespace http_auth
