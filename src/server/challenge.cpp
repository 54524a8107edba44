// The WWW-Authenticate challenge (RFC 2617 sections 2 and 3.2.1) sent with a
// refusal: Digest, Basic or both, as the policy enables them.
#include <syslog.h>

#include <cstring>

#include "server/internal.h"

namespace http_auth {

namespace {

constexpr char header_name[] = "WWW-Authenticate: ";
constexpr char digest_realm[] = "Digest realm=";
constexpr char nonce_piece[] = ", nonce=";
constexpr char stale_true[] = ", stale=TRUE";
constexpr char stale_false[] = ", stale=FALSE";
constexpr char qop_piece[] = ", qop=\"auth\"";
constexpr char algorithm_piece[] = ", algorithm=";
constexpr char session_suffix[] = "-sess";
constexpr char digest_charset[] = ", charset=UTF-8";
constexpr char userhash_piece[] = ", userhash=true";
constexpr char line_break[] = "\r\n";
constexpr char basic_realm[] = "Basic realm=";
constexpr char basic_charset[] = ", charset=";
constexpr char charset_name[] = "UTF-8";

template <unsigned int N>
constexpr unsigned int length_of(const char (&)[N]) noexcept {
  return N - 1;
}

// The user name may go out hashed (RFC 7616 section 3.4.4) where the server
// keeps that algorithm's hash of every name; it keeps none for MD5.
bool offers_userhash(const digest_algorithm_choice &line) noexcept { return line.algorithm != digest_algorithm::md5; }

// One Digest line. The algorithm is named only when the server offers more
// than MD5, so that a server left as configured before writes the same text.
void append_digest_line(header_builder &header, const char *realm, const char *nonce, int refused_status,
                        const digest_offer &offer, const digest_algorithm_choice &line) noexcept {
  header.piece_with_terminator(header_name);
  header.piece_with_terminator(digest_realm);
  header.quoted(realm);
  header.piece_with_terminator(nonce_piece);
  header.quoted(nonce, nonce_capacity);
  // stale=TRUE tells the client its credentials were right and only the
  // nonce was too old, so it may retry with the new one without asking the
  // user again.
  header.text(refused_status == HTTP_AUTH_STALE_NONCE ? stale_true : stale_false);
  if (qop_enabled.get()) {
    header.piece_with_terminator(qop_piece);
  }
  if (!offer.md5_only()) {
    header.text(algorithm_piece);
    header.text(digest_algorithm_name(line.algorithm));
    if (line.session) {
      header.text(session_suffix);
    }
  }
  if (offer.utf8_charset) {
    header.text(digest_charset);
  }
  if (offers_userhash(line)) {
    header.text(userhash_piece);
  }
}

// The nonce is issued under the same hold of the lock that read the policy.
// One line per offered algorithm, in the order of preference (clients take
// the first one they support), sharing one nonce.
[[nodiscard]] int append_digest_challenge(char *buffer, unsigned int capacity, int realm_type, int refused_status,
                                          const prepared_nonce &prepared) noexcept REQUIRES(http_auth_mutex) {
  // An algorithm that some user has no hash of is left out, lest a client
  // that answers it lock that user out.
  const digest_offer offer = challenge_offer(current_digest_offer());
  header_builder header(buffer, capacity);
  header.piece_with_terminator(header_name);
  header.piece_with_terminator(digest_realm);
  // The realm is computed on first use and a nonce is remembered when it is
  // issued, so neither happens for a header that was already refused.
  if (!header.ok()) {
    return header.status();
  }
  const char *realm = server_realm(realm_type);
  header.quoted(realm);
  header.piece_with_terminator(nonce_piece);
  if (!header.ok()) {
    return header.status();
  }
  char nonce[nonce_capacity];
  issue_nonce(nonce, prepared);
  // The first line's opening pieces are in the buffer already.
  buffer[0] = '\0';
  header_builder lines(buffer, capacity);
  for (unsigned int i = 0; i < offer.count; ++i) {
    if (i > 0) {
      lines.piece_with_terminator(line_break);
    }
    append_digest_line(lines, realm, nonce, refused_status, offer, offer.lines[i]);
  }
  return lines.status();
}

[[nodiscard]] int append_basic_challenge(char *buffer, unsigned int capacity, int realm_type,
                                         bool after_digest) noexcept {
  header_builder header(buffer, capacity);
  if (after_digest) {
    header.piece_with_terminator(line_break);
  }
  header.piece_with_terminator(header_name);
  header.piece_with_terminator(basic_realm);
  // The realm is computed on first use: not for a header already refused.
  if (!header.ok()) {
    return header.status();
  }
  header.quoted(server_realm(realm_type));
  if (current_digest_offer().utf8_charset) {
    // RFC 7617 section 2.1: the client encodes user and password in UTF-8.
    header.text(basic_charset);
    header.quoted(charset_name);
  }
  return header.status();
}

}  // namespace

unsigned int longest_challenge_length(const digest_offer &offer) noexcept {
  constexpr unsigned int quoted_realm = realm_capacity - 1 + 2;
  constexpr unsigned int digest_line = length_of(header_name) + length_of(digest_realm) + quoted_realm +
                                       length_of(nonce_piece) + nonce_text_length + 2 + length_of(stale_false) +
                                       length_of(qop_piece) + length_of(digest_charset);
  constexpr unsigned int basic_line = length_of(line_break) + length_of(header_name) + length_of(basic_realm) +
                                      quoted_realm + length_of(basic_charset) + length_of(charset_name) + 2;
  unsigned int length = basic_line;
  for (unsigned int i = 0; i < offer.count; ++i) {
    const digest_algorithm_choice &line = offer.lines[i];
    length += (i > 0 ? length_of(line_break) : 0) + digest_line;
    if (!offer.md5_only()) {
      length += length_of(algorithm_piece) +
                static_cast<unsigned int>(std::strlen(digest_algorithm_name(line.algorithm))) +
                (line.session ? length_of(session_suffix) : 0);
    }
    length += offers_userhash(line) ? length_of(userhash_piece) : 0;
  }
  return length;
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_server_www_auth(char *buffer, unsigned int capacity, int realm_type,
                                               int refused_status) noexcept {
  if (!server_state.initialized.get()) {
    return HTTP_AUTH_NOT_INITIALIZED;
  }
  // Every challenge names the realm. Learnt before the lock is taken: a
  // query of the service may wait for it, and no other request should.
  // Until it is known, a challenge could never be answered.
  if (server_realm(realm_type) == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }
  // The nonce's authenticator is computed before the lock is taken, so that
  // challenges made at once do not wait on each other for it; it is issued
  // under the lock, made again there only when the key changed meanwhile.
  prepared_nonce prepared{};
  if (server_state.digest_enabled.get() || realm_type == REALM_TYPE_WS) {
    prepare_nonce(&prepared);
  }
  // Held to the end, so that the policy read, the nonce and the realm belong
  // to one moment.
  library_lock lock;
  if (server_state.reload_policy.get() && apply_policy_reload() == HTTP_AUTH_FATAL) {
    return HTTP_AUTH_FATAL;
  }
  // Which algorithms are named depends on the users' hashes, so a changed
  // password file is read before the challenge is made, not only before the
  // next credentials are checked: otherwise a client asking without
  // credentials would be offered what the files said before the change.
  // After the policy: a newly offered algorithm's file is read here too.
  if (server_state.reload_password_file.get()) {
    server_state.reload_password_file.set(false);
    refresh_password_files(true);
  }
  bool basic = server_state.basic_enabled.get();
  bool digest = server_state.digest_enabled.get();
  if (!basic && !digest) {
    return close_server_fatal("Fatal error while accessing http_auth lib. Configuration error.");
  }
  if (buffer == nullptr) {
    return HTTP_AUTH_BAD_INPUT;
  }
  // Not even the empty text fits a buffer of no bytes.
  if (capacity == 0) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  buffer[0] = '\0';

  bool web_service = realm_type == REALM_TYPE_WS;
  if (digest || web_service) {
    if (!prepared.made) {
      // Digest was enabled by the policy read just now.
      prepare_nonce(&prepared);
    }
    int status = append_digest_challenge(buffer, capacity, realm_type, refused_status, prepared);
    if (status != HTTP_AUTH_OK || web_service || !basic) {
      return status;
    }
  }
  return append_basic_challenge(buffer, capacity, realm_type, digest);
}
