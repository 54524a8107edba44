// The Authentication-Info text of an accepted Digest answer (RFC 2617
// section 3.2.3, RFC 7616 section 3.5).
#include "server/digest_answer.h"

namespace http_auth {

namespace {

[[nodiscard]] int append_info_pieces(const digest_request &request, const char *session_key, const char *uri,
                                     size_t uri_length, char *info, unsigned int info_capacity) noexcept {
  // The nonce has been accepted by check_nonce, so it begins with its issue
  // time in 8 hexadecimal digits.
  long issued = 0;
  (void)nonce_issue_time(request.nonce, &issued);
  long age = uptime_seconds() - issued;
  long next_nonce_after = static_cast<long>(3 * nonce_lifetime() / 4);
  bool next_nonce_due = age > next_nonce_after;

  header_builder header(info, info_capacity);
  header.piece_with_terminator("Authentication-Info: ");
  if (next_nonce_due) {
    header.piece_with_terminator("nextnonce=");
    // An issued nonce is remembered, so none is issued for a header that
    // was already refused.
    if (!header.ok()) {
      return header.status();
    }
    char fresh[nonce_capacity];
    issue_nonce(fresh);
    header.quoted(fresh, nonce_capacity);
    header.piece_with_terminator(", ");
  }
  if (request.qop_mode) {
    header.piece_with_terminator("qop=auth");
    header.piece_with_terminator(", ");
  }

  // rspauth proves the server knows the secret too: the request digest with
  // an empty method, over the uri exactly as the client sent it.
  char rspauth[hash_text_capacity];
  const int made = request.rspauth_prefix.ready()
                       ? request.rspauth_prefix.finish("", {uri, uri_length}, nullptr, rspauth)
                       : compute_request_digest(request.choice.algorithm, session_key, request.nonce, request.nc_text,
                                                request.cnonce, request.qop, "", uri, nullptr, rspauth);
  if (made != HTTP_AUTH_OK) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  header.piece_with_terminator("rspauth=");
  header.quoted(rspauth, digest_hash_text_length(request.choice.algorithm));
  if (request.qop_mode) {
    header.piece_with_terminator(", cnonce=");
    header.quoted(request.cnonce);
    header.piece_with_terminator(", nc=");
    header.text(request.nc_text);
  }
  if (!header.ok()) {
    return header.status();
  }
  // Without qop and without a next nonce the header would tell the client
  // nothing it can use (an RFC 2069 client ignores rspauth), so none is sent.
  if (!next_nonce_due && !request.qop_mode) {
    info[0] = '\0';
  }
  return HTTP_AUTH_OK;
}

}  // namespace

int build_authentication_info(const digest_request &request, const char *session_key, const char *uri,
                              size_t uri_length, char *info, unsigned int info_capacity) noexcept {
  info[0] = '\0';
  int status = append_info_pieces(request, session_key, uri, uri_length, info, info_capacity);
  if (status != HTTP_AUTH_OK) {
    info[0] = '\0';
  }
  return status;
}

}  // namespace http_auth
