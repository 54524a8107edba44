#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/internal.h"
#include "crypto/internal.h"
#include "identity/internal.h"
#include "parse/internal.h"

namespace http_auth {
namespace {

// The serial number mixed into every cnonce; fetched by the first qop
// request, with http_auth_mutex held, and kept for the life of the process
// (device_serial_number's text lives as long).
constinit const char *client_serial = nullptr;

constexpr unsigned int nonce_count_text_capacity = 9;  // "%08x" and the terminator
constexpr unsigned int qop_list_capacity = 99;

// Realm, nonce and nextnonce are read as quoted strings, which run to the
// next double quote wherever it is, line breaks included. They are copied
// into the header line of the host's next request, so a CR or LF in one of
// them would let the server add header lines of its own to that request.
// (opaque and algorithm are read as token runs, which end at any CR or LF.)
[[nodiscard]] bool holds_line_break(const char *value) noexcept { return std::strpbrk(value, "\r\n") != nullptr; }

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

[[nodiscard]] bool is_known_algorithm(const char *algorithm) noexcept {
  return strcasecmp(algorithm, "MD5") == 0 || strcasecmp(algorithm, "MD5-sess") == 0;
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
    if (!is_known_algorithm(slot->algorithm)) {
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

  const char *opaque = http_auth_find_token(challenge, "opaque");
  if (opaque != nullptr &&
      http_auth_read_token_value(opaque, "opaque", slot->opaque, client_value_capacity) != HTTP_AUTH_OK) {
    syslog(LOG_ERR, "Can't read 'opaque' value");
    return HTTP_AUTH_OTHER_ERROR;
  }

  digest_ha1(slot->user, slot->realm, slot->password, slot->ha1);
  slot->challenge_parsed = 1;
  return HTTP_AUTH_OK;
}

// Once per process: the serial text, and the seed of the generator behind
// the cnonce's random part.
void fetch_client_serial() noexcept {
  library_lock lock;
  if (client_serial != nullptr) {
    return;
  }
  client_serial = device_serial_number();
  srandom(random_seed());
}

}  // namespace

int track_nextnonce(const char *auth_info, const char *challenge, client_slot *slot) noexcept {
  // Both values go through a work buffer, so a refused one never replaces
  // the current nonce.
  char value[client_value_capacity];
  if (auth_info != nullptr && auth_info[0] != '\0') {
    int status = http_auth_get_string_value(auth_info, "nextnonce", value, client_value_capacity);
    if (status == HTTP_AUTH_NOT_FOUND) {
      ++slot->nonce_count;
      return 1;
    }
    if (status == HTTP_AUTH_VALUE_MISSING) {
      syslog(LOG_ERR, "Can't read nextnonce value. Unexpected error.");
      return -1;
    }
    if (status != HTTP_AUTH_OK) {
      log_unreadable(true, status);
      return -1;
    }
    if (holds_line_break(value)) {
      syslog(LOG_ERR, "Can't use nextnonce value. It holds a line break.");
      return -1;
    }
    // A nextnonce restarts the count even when the server repeats the
    // current nonce: it announced a fresh start.
    copy_bounded(slot->nonce, value, client_value_capacity);
    slot->nonce_count = 1;
    return 0;
  }

  int status = http_auth_get_string_value(challenge, "nonce", value, client_value_capacity);
  if (status != HTTP_AUTH_OK) {
    log_unreadable(false, status);
    return -1;
  }
  if (holds_line_break(value)) {
    syslog(LOG_ERR, "Can't use nonce value. It holds a line break.");
    return -1;
  }
  if (std::strcmp(value, slot->nonce) == 0) {
    ++slot->nonce_count;
    return 1;
  }
  copy_bounded(slot->nonce, value, client_value_capacity);
  slot->nonce_count = 1;
  return 0;
}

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

  if (slot->challenge_parsed == 0) {
    int status = parse_challenge(challenge, slot);
    if (status != HTTP_AUTH_OK) {
      return status;
    }
  }

  int nonce_state = track_nextnonce(auth_info, challenge, slot);
  if (nonce_state < 0) {
    return HTTP_AUTH_OTHER_ERROR;
  }

  // Without qop neither count nor cnonce is sent; the cnonce keeps its
  // former text, which only an MD5-sess session key would still read.
  char nonce_count[nonce_count_text_capacity] = "";
  if (slot->qop[0] != '\0') {
    fetch_client_serial();
    make_cnonce(slot->cnonce, client_value_capacity, client_serial);
    std::snprintf(nonce_count, sizeof nonce_count, "%08x", static_cast<unsigned int>(slot->nonce_count));
  }

  // An MD5-sess session key belongs to its nonce: it is made with the
  // cnonce of the first request under that nonce and reused after that.
  if (nonce_state == 0) {
    digest_session_ha1(slot->algorithm[0] != '\0' ? slot->algorithm : "MD5", slot->nonce, slot->cnonce, slot->ha1,
                       slot->session_key);
  }

  if (method == nullptr || uri == nullptr) {
    return HTTP_AUTH_BAD_INPUT;
  }

  char response[digest_text_capacity];
  digest_response(slot->session_key, slot->nonce, nonce_count, slot->cnonce, slot->qop, method, uri, nullptr,
                  response);

  bool with_qop = slot->qop[0] != '\0';
  struct piece {
    const char *literal;
    const char *value;
    bool quoted;
    bool wanted;
    // The response is measured by the capacity of its text, terminator
    // included, so it needs one byte more room than its 32 characters.
    bool by_capacity = false;
  };
  const piece pieces[] = {
      {"Digest realm=", slot->realm, true, true},
      {", username=", slot->user, true, true},
      {", nonce=", slot->nonce, true, true},
      {", uri=", uri, true, true},
      {", opaque=", slot->opaque, true, slot->opaque[0] != '\0'},
      // The algorithm goes back bare and spelled as the server spelled it.
      {", algorithm=", slot->algorithm, false, slot->algorithm[0] != '\0'},
      {", qop=", slot->qop, true, with_qop},
      {", nc=", nonce_count, false, with_qop},
      {", cnonce=", slot->cnonce, true, with_qop},
      {", response=", response, true, true, true},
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
    unsigned int count = p.by_capacity ? digest_text_capacity : static_cast<unsigned int>(std::strlen(p.value));
    if (p.quoted) {
      header.quoted(p.value, count);
    } else {
      header.text(p.value, count);
    }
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
