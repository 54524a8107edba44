#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/internal.h"
#include "core/owners.h"
#include "crypto/internal.h"
#include "parse/internal.h"

namespace http_auth {

// Realm, nonce, nextnonce and a quoted opaque are read as quoted strings,
// which run to the next double quote wherever it is, line breaks included.
// They are copied into the header line of the host's next request, so a CR
// or LF in one of them would let the server add header lines of its own to
// that request. (algorithm and a bare opaque are read as token runs, which
// end at any CR or LF.)
bool holds_line_break(const char *value) noexcept { return std::strpbrk(value, "\r\n") != nullptr; }

// The reader's status in the words of "%s%s%.0d%s": its text, and for a
// value that does not fit, the capacity it would need ("%.0d" prints the 0
// of the other cases as nothing).
void log_unreadable(bool nextnonce, int status) noexcept {
  bool needs_room = status > HTTP_AUTH_VALUE_MISSING;
  const char *needs = needs_room ? " Needs " : "";
  int room = needs_room ? status : 0;
  const char *bytes = needs_room ? " bytes" : "";
  if (nextnonce) {
    syslog(LOG_ERR, "Can't read nextnonce value. %s%s%.0d%s", status_text(status), needs, room, bytes);
  } else {
    syslog(LOG_ERR, "Can't read nonce value. %s%s%.0d%s", status_text(status), needs, room, bytes);
  }
}

// A token parameter that must equal value, letters compared without regard
// to case (userhash=true, charset=UTF-8).
bool has_token_param(const char *challenge, const char *name, const char *value) noexcept {
  const char *at = http_auth_find_token(challenge, name);
  char text[8];
  return at != nullptr && http_auth_read_token_value(at, name, text, sizeof text) == HTTP_AUTH_OK &&
         strcasecmp(text, value) == 0;
}

namespace {

constexpr unsigned int qop_list_capacity = 99;

// One Digest challenge of a challenge text, which may hold several (several
// header lines, or several challenges in one line, in the server's order of
// preference). Its readers start at its scheme word; when another challenge
// follows, they read a copy that ends where that one starts, so that a
// parameter this challenge lacks is never taken from the next one.
class challenge_view {
 public:
  challenge_view() noexcept = default;
  challenge_view(const challenge_view &) = delete;
  challenge_view &operator=(const challenge_view &) = delete;

  [[nodiscard]] bool set(const char *start, const char *end) noexcept {
    copy_.reset();
    text_ = start;
    if (end == nullptr) {
      return true;
    }
    auto length = static_cast<size_t>(end - start);
    copy_.reset(static_cast<char *>(std::malloc(length + 1)));
    if (copy_ == nullptr) {
      return false;
    }
    std::memcpy(copy_.get(), start, length);
    copy_.get()[length] = '\0';
    text_ = copy_.get();
    return true;
  }
  const char *text() const noexcept { return text_; }

 private:
  const char *text_ = nullptr;
  unique_malloc<char> copy_;
};

// The next scheme word that starts a challenge of its own, at or after from.
const char *next_challenge(const char *from) noexcept {
  const char *digest = http_auth_find_token(from, "Digest");
  const char *basic = http_auth_find_token(from, "Basic");
  if (digest == nullptr || (basic != nullptr && basic < digest)) {
    return basic;
  }
  return digest;
}

constexpr unsigned int digest_word_length = 6;

enum class algorithm_state { supported, unreadable, unknown };

// The algorithm a challenge names (MD5 when it names none).
algorithm_state read_algorithm(const char *challenge, char value[client_algorithm_capacity],
                               digest_algorithm_choice *algorithm) noexcept {
  value[0] = '\0';
  *algorithm = digest_algorithm_choice{};
  const char *at = http_auth_find_token(challenge, "algorithm");
  if (at == nullptr) {
    return algorithm_state::supported;
  }
  if (http_auth_read_token_value(at, "algorithm", value, client_algorithm_capacity) != HTTP_AUTH_OK) {
    return algorithm_state::unreadable;
  }
  return parse_digest_algorithm(value, algorithm) ? algorithm_state::supported : algorithm_state::unknown;
}

// Picks the challenge to answer: the first Digest challenge whose algorithm
// this client supports, as RFC 7616 asks of a client. Once a challenge was
// parsed, the one of the same algorithm is preferred, so the nonce comes
// from the challenge the session key belongs to. When none is supported, the
// first Digest challenge is taken: its parsing then refuses it with the
// reason. false only when memory for a bounded copy ran out.
[[nodiscard]] bool choose_challenge(const char *challenge, const client_slot *slot, challenge_view *chosen) noexcept {
  const char *first = http_auth_find_token(challenge, "Digest");
  const char *fallback = nullptr;
  const char *fallback_end = nullptr;
  for (const char *at = first; at != nullptr;) {
    const char *end = next_challenge(at + digest_word_length);
    if (!chosen->set(at, end)) {
      return false;
    }
    char value[client_algorithm_capacity];
    digest_algorithm_choice algorithm;
    if (read_algorithm(chosen->text(), value, &algorithm) == algorithm_state::supported) {
      if (slot->challenge_parsed == 0 ||
          (algorithm.algorithm == slot->hash.algorithm && algorithm.session == slot->hash.session)) {
        return true;
      }
      if (fallback == nullptr) {
        fallback = at;
        fallback_end = end;
      }
    }
    at = end == nullptr ? nullptr : http_auth_find_token(end, "Digest");
  }
  if (fallback != nullptr) {
    return chosen->set(fallback, fallback_end);
  }
  return chosen->set(first, next_challenge(first + digest_word_length));
}

// Any byte outside ASCII: such a user name cannot go into a quoted string
// that the server would read the same way.
[[nodiscard]] bool is_plain_ascii(const char *text) noexcept {
  for (const char *p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Reads the parts of the first Digest challenge that hold for the whole
// registration. What was read before a failure stays in the slot; the
// challenge-parsed flag stays 0, so the next challenge is read again.
[[nodiscard]] int parse_challenge(const char *challenge, client_slot *slot) noexcept {
  if (http_auth_get_string_value(challenge, "realm", slot->realm, client_realm_capacity) != HTTP_AUTH_OK) {
    syslog(LOG_ERR, "No realm");
    return HTTP_AUTH_OTHER_ERROR;
  }
  if (holds_line_break(slot->realm)) {
    slot->realm[0] = '\0';
    syslog(LOG_ERR, "Can't use realm value. It holds a line break.");
    return HTTP_AUTH_OTHER_ERROR;
  }

  const char *algorithm = http_auth_find_token(challenge, "algorithm");
  if (algorithm != nullptr) {
    if (http_auth_read_token_value(algorithm, "algorithm", slot->algorithm, client_algorithm_capacity) !=
        HTTP_AUTH_OK) {
      syslog(LOG_ERR, "Can't read 'algorithm'-token");
      return HTTP_AUTH_OTHER_ERROR;
    }
    if (!parse_digest_algorithm(slot->algorithm, &slot->hash)) {
      syslog(LOG_ERR, "Can't handle 'algorithm'-token: %s", slot->algorithm);
      slot->algorithm[0] = '\0';
      return HTTP_AUTH_OTHER_ERROR;
    }
  }

  // A qop that cannot be read as a quoted list leaves the slot's qop as it
  // is: after a registration that is the empty text, an exchange in the
  // RFC 2069 form.
  char qop_list[qop_list_capacity];
  if (http_auth_get_string_value(challenge, "qop", qop_list, qop_list_capacity) == HTTP_AUTH_OK) {
    // auth-int would need the entity body, which the host does not give us.
    if (http_auth_find_token(qop_list, "auth") == nullptr) {
      syslog(LOG_ERR, "qop \"%s\" not supported", qop_list);
      slot->qop[0] = '\0';
      return HTTP_AUTH_OTHER_ERROR;
    }
    copy_bounded(slot->qop, "auth", client_qop_capacity);
  }

  // The server gets its opaque back unchanged (RFC 2617, 3.2.1): a quoted
  // one whole, since opaques commonly hold Base64's "/", "+" and "=", which
  // would end a token run. A bare one is a token run.
  const char *opaque = http_auth_find_token(challenge, "opaque");
  if (opaque != nullptr &&
      http_auth_get_string_value(opaque, "opaque", slot->opaque, client_value_capacity) != HTTP_AUTH_OK &&
      http_auth_read_token_value(opaque, "opaque", slot->opaque, client_value_capacity) != HTTP_AUTH_OK) {
    syslog(LOG_ERR, "Can't read 'opaque' value");
    return HTTP_AUTH_OTHER_ERROR;
  }
  if (holds_line_break(slot->opaque)) {
    slot->opaque[0] = '\0';
    syslog(LOG_ERR, "Can't use opaque value. It holds a line break.");
    return HTTP_AUTH_OTHER_ERROR;
  }

  slot->userhash = has_token_param(challenge, "userhash", "true");
  slot->charset_utf8 = has_token_param(challenge, "charset", "UTF-8");
  // Without userhash the name goes into the header as it is: as username*
  // (RFC 8187) when the server said it reads UTF-8, and not at all when it
  // did not, rather than as bytes the server may read otherwise.
  if (!slot->userhash && !slot->charset_utf8 && !is_plain_ascii(slot->user)) {
    syslog(LOG_ERR, "Can't send a user name that is not ASCII: the challenge names no charset");
    return HTTP_AUTH_BAD_USER_NAME;
  }
  if (compute_ha1(slot->hash.algorithm, slot->user, slot->realm, slot->password, slot->ha1) != HTTP_AUTH_OK ||
      (slot->userhash &&
       compute_userhash(slot->hash.algorithm, slot->user, slot->realm, slot->user_hash) != HTTP_AUTH_OK)) {
    syslog(LOG_ERR, "Can't compute the digest of the challenge");
    return HTTP_AUTH_OTHER_ERROR;
  }
  slot->challenge_parsed = 1;
  return HTTP_AUTH_OK;
}

// RFC 8187's ext-value: "UTF-8''" and the name with every byte outside its
// attr-char set percent-encoded.
void encode_ext_value(const char *value, char *dst, size_t capacity) noexcept {
  static constexpr char digits[] = "0123456789ABCDEF";
  static constexpr char plain[] = "!#$&+-.^_`|~";
  size_t used = 0;
  auto put = [&](char c) {
    if (used + 1 < capacity) {
      dst[used++] = c;
    }
  };
  for (const char *p = "UTF-8''"; *p != '\0'; ++p) {
    put(*p);
  }
  for (const char *p = value; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c < 0x80 && std::strchr(plain, c) != nullptr)) {
      put(static_cast<char>(c));
    } else {
      put('%');
      put(digits[c >> 4]);
      put(digits[c & 0x0f]);
    }
  }
  dst[used] = '\0';
}

}  // namespace

int build_digest_authorization(const char *challenge, const char *auth_info, const char *uri, const char *method,
                               char *out, unsigned int size, int target) noexcept {
  if (challenge == nullptr || out == nullptr || size == 0) {
    return HTTP_AUTH_BAD_INPUT;
  }
  out[0] = '\0';
  library_lock lock;

  bool proxy = target == CLIENT_TARGET_PROXY;
  client_slot *slot = proxy ? &proxy_slot : &origin_slot;
  const char *header_name = proxy ? "Proxy-Authorization: " : "Authorization: ";

  if (http_auth_find_token(challenge, "Digest") == nullptr) {
    if (http_auth_find_token(challenge, "Basic") != nullptr) {
      return build_basic_authorization(out, size, slot, target);
    }
    syslog(LOG_ERR, "%s",
           proxy ? "No authentication scheme in the Proxy-Authenticate header"
                 : "No authentication scheme in the WWW-Authenticate header");
    return HTTP_AUTH_UNKNOWN_SCHEME;
  }

  challenge_view chosen;
  if (!choose_challenge(challenge, slot, &chosen)) {
    syslog(LOG_ERR, "Can't read the Digest challenge: out of memory");
    return HTTP_AUTH_OTHER_ERROR;
  }
  if (slot->challenge_parsed == 0) {
    int status = parse_challenge(chosen.text(), slot);
    if (status != HTTP_AUTH_OK) {
      return status;
    }
  }

  // Made before the nonce moves on, so that a failure leaves the exchange
  // as it was.
  bool with_qop = slot->qop[0] != '\0';
  char fresh_cnonce[cnonce_text_capacity] = "";
  if (with_qop && !make_cnonce(fresh_cnonce)) {
    return HTTP_AUTH_OTHER_ERROR;
  }

  nonce_move move = track_nextnonce(auth_info, chosen.text(), slot);
  if (move == nonce_move::unusable) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  // Until this request is built whole, there is no request whose rspauth a
  // check could expect.
  slot->sent_digest = false;

  // Without qop neither count nor cnonce is sent; the cnonce keeps its
  // former text, which only a -sess session key would still read.
  char nonce_count[nonce_count_text_capacity] = "";
  if (with_qop) {
    // Every request under a -sess nonce carries the cnonce its session key
    // was made with (RFC 2617, 3.2.2.2): servers that make the key again
    // from each request's cnonce and servers that keep the first key both
    // accept that.
    bool keep = slot->hash.session && move != nonce_move::fresh && slot->cnonce[0] != '\0';
    if (!keep) {
      copy_bounded(slot->cnonce, fresh_cnonce, client_value_capacity);
    }
    std::snprintf(nonce_count, sizeof nonce_count, "%08x", static_cast<unsigned int>(slot->nonce_count));
  }

  // A -sess session key belongs to its nonce and its first cnonce.
  if (move != nonce_move::same &&
      compute_session_key(slot->hash, slot->ha1, slot->nonce, slot->cnonce, slot->session_key) != HTTP_AUTH_OK) {
    return HTTP_AUTH_OTHER_ERROR;
  }

  if (method == nullptr || uri == nullptr) {
    return HTTP_AUTH_BAD_INPUT;
  }

  char response[hash_text_capacity];
  if (compute_request_digest(slot->hash.algorithm, slot->session_key, slot->nonce, nonce_count, slot->cnonce, slot->qop,
                             method, uri, nullptr, response) != HTTP_AUTH_OK) {
    return HTTP_AUTH_OTHER_ERROR;
  }

  // The user name goes as the server asked: hashed, as username* (RFC 8187)
  // when it is not ASCII, or as it is.
  char extended_user[3 * client_credential_capacity + sizeof "UTF-8''"];
  const char *user_piece = ", username=";
  const char *user_value = slot->user;
  bool user_quoted = true;
  if (slot->userhash) {
    user_value = slot->user_hash;
  } else if (!is_plain_ascii(slot->user)) {
    encode_ext_value(slot->user, extended_user, sizeof extended_user);
    user_piece = ", username*=";
    user_value = extended_user;
    user_quoted = false;
  }

  struct piece {
    const char *literal;
    const char *value;
    bool quoted;
    bool wanted;
    // The response is measured by the capacity of its text, terminator
    // included, so it needs one byte more room than its characters.
    bool by_capacity = false;
  };
  const piece pieces[] = {
      {"Digest realm=", slot->realm, true, true},
      {user_piece, user_value, user_quoted, true},
      {", nonce=", slot->nonce, true, true},
      {", uri=", uri, true, true},
      {", opaque=", slot->opaque, true, slot->opaque[0] != '\0'},
      // The algorithm goes back bare and spelled as the server spelled it.
      {", algorithm=", slot->algorithm, false, slot->algorithm[0] != '\0'},
      {", qop=", slot->qop, true, with_qop},
      {", nc=", nonce_count, false, with_qop},
      {", cnonce=", slot->cnonce, true, with_qop},
      {", response=", response, true, true, true},
      {", userhash=", "true", false, slot->userhash},
  };

  header_builder header(out, size);
  header.text(header_name);
  for (const piece &p : pieces) {
    if (!header.ok()) {
      break;
    }
    if (!p.wanted) {
      continue;
    }
    header.text(p.literal);
    unsigned int count = static_cast<unsigned int>(std::strlen(p.value)) + (p.by_capacity ? 1 : 0);
    if (p.quoted) {
      header.quoted(p.value, count);
    } else {
      header.text(p.value, count);
    }
  }
  if (header.ok()) {
    remember_request(slot, uri);
  }
  return header.status();
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_client_auth_req(const char *challenge, const char *auth_info, const char *uri,
                                               const char *method, char *out, unsigned int size) noexcept {
  return build_digest_authorization(challenge, auth_info, uri, method, out, size, CLIENT_TARGET_ORIGIN);
}

HTTP_AUTH_EXPORT int http_auth_client_proxy_auth_req(const char *challenge, const char *auth_info, const char *uri,
                                                     const char *method, char *out, unsigned int size) noexcept {
  return build_digest_authorization(challenge, auth_info, uri, method, out, size, CLIENT_TARGET_PROXY);
}
