// Digest request verification (RFC 2617 section 3.2.2, and RFC 7616 for the
// algorithms beyond MD5) and the Authentication-Info text of an accepted
// request (RFC 2617 section 3.2.3).
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/owners.h"
#include "parse/internal.h"
#include "server/internal.h"

namespace http_auth {

namespace {

// Parameter capacities, terminator counted. The user name is bound to a
// nonce (nonce_user_capacity) and the realm is compared with the stored one,
// so neither may be longer than what those records hold.
constexpr unsigned int user_param_capacity = nonce_user_capacity;
constexpr unsigned int realm_param_capacity = realm_capacity;
constexpr unsigned int response_param_capacity = digest_text_capacity;
constexpr unsigned int qop_param_capacity = 9;
constexpr unsigned int nc_param_capacity = 9;  // 8 hexadecimal digits
constexpr unsigned int uri_initial_capacity = 1000;
constexpr unsigned int cnonce_param_capacity = 1024;
constexpr unsigned int algorithm_param_capacity = 12;
// RFC 8187's UTF-8''pct-encoded form of the longest name a nonce binds: three
// characters per byte, the charset and a short language tag.
constexpr unsigned int ext_user_param_capacity = 3 * (nonce_user_capacity - 1) + 32;
constexpr unsigned int userhash_param_capacity = 6;  // "true" or "false"

static_assert(user_param_capacity == 65 && realm_param_capacity == 57 && response_param_capacity == 33);

// A client that hashed a path with single backslashes but escaped each of
// them when it quoted the uri sends "\\" for every "\". Collapses each pair of
// backslashes into one, scanning on after the one kept, in place. True when
// some pair was found.
bool collapse_backslash_pairs(char *uri) noexcept {
  bool found = false;
  const char *read = uri;
  char *write = uri;
  while (*read != '\0') {
    if (read[0] == '\\' && read[1] == '\\') {
      found = true;
      ++read;
    }
    *write++ = *read++;
  }
  *write = '\0';
  return found;
}

// The one wait of the verification: it makes guessing responses slow. It
// runs with no lock held, so other requests go on meanwhile; an interrupted
// pause is not resumed.
void pause_after_wrong_response() noexcept {
  struct timespec pause {};
  pause.tv_sec = 0;
  pause.tv_nsec = 20'000'000;
  nanosleep(&pause, nullptr);
}

// Clients that answer without qop while it is offered are logged when they
// start and again after a qop answer was accepted, not once per request.
constinit log_episode answers_without_qop;

// The HA1 an unknown user is checked with: the request then takes every step
// a known user's wrong answer takes (digests, retry, pause), so neither the
// time nor the status tells the two apart. Its value is irrelevant: an
// unknown user is refused whatever the comparison gives.
constexpr unsigned char dummy_ha1[max_hash_size] = {};

// The received response against the expected one, over the algorithm's text
// and its terminator: the received one is zero-filled past its text, so a
// shorter text differs at its terminator.
bool response_matches(digest_algorithm algorithm, const char (&expected)[hash_text_capacity],
                      const char (&received)[hash_text_capacity]) noexcept {
  return constant_time_equal(expected, received, digest_hash_text_length(algorithm) + 1);
}

struct digest_request {
  char user[user_param_capacity] = {};
  char realm[realm_param_capacity] = {};
  char response[hash_text_capacity] = {};
  char qop[qop_param_capacity] = {};
  char nonce[nonce_capacity] = {};
  char nc_text[nc_param_capacity] = {};
  uint32_t nc = 0;
  char cnonce[cnonce_param_capacity] = {};
  char algorithm[digest_algorithm_name_capacity] = "MD5";
  digest_algorithm_choice choice{digest_algorithm::md5, false};
  bool qop_mode = false;
  // A userhash that names nobody: the request goes on as an unknown user's,
  // so that its refusal takes the steps and the pause of a wrong answer.
  bool name_unresolved = false;
};

// The value of username* (RFC 8187 section 3.2: charset "'" language "'"
// percent-encoded bytes) as its plain bytes; UTF-8 is the only charset
// RFC 7616 allows. False for any other form, for a name that does not fit,
// and for a control character, which no user name holds.
bool decode_ext_value(const char *value, char *out, unsigned int capacity) noexcept {
  constexpr char charset[] = "UTF-8'";
  if (strncasecmp(value, charset, sizeof charset - 1) != 0) {
    return false;
  }
  const char *p = std::strchr(value + sizeof charset - 1, '\'');
  if (p == nullptr) {
    return false;
  }
  ++p;
  unsigned int n = 0;
  while (*p != '\0') {
    int byte = static_cast<unsigned char>(*p);
    if (byte == '%') {
      const int high = hex_digit_value(p[1]);
      const int low = high < 0 ? -1 : hex_digit_value(p[2]);
      if (low < 0) {
        return false;
      }
      byte = high << 4 | low;
      p += 3;
    } else {
      ++p;
    }
    if (byte < 0x20 || byte == 0x7f || n + 1 >= capacity) {
      return false;
    }
    out[n++] = static_cast<char>(byte);
  }
  if (n == 0) {
    return false;
  }
  out[n] = '\0';
  return true;
}

// The ext-value after "username*" at the token's position: up to the next
// comma, blank or line end. The token reader cannot take it, since the
// apostrophes that delimit its charset are quote characters to that reader.
bool read_ext_value(const char *at, char *out, unsigned int capacity) noexcept {
  const char *p = at + sizeof "username*" - 1;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  if (*p != '=') {
    return false;
  }
  ++p;
  while (*p == ' ' || *p == '\t') {
    ++p;
  }
  const size_t length = std::strcspn(p, ", \t\r\n");
  if (length == 0 || length >= capacity) {
    return false;
  }
  std::memcpy(out, p, length);
  out[length] = '\0';
  return true;
}

// With several algorithms offered a client that insists on another one
// would log on every request: the message marks the start of such a run,
// and the next accepted request ends it.
constinit log_episode unsupported_algorithm_episode;

// Beyond MD5 the algorithm is read first: it decides which table holds the
// user and how a hashed user name is read. Absent means MD5 (RFC 7616
// section 3.4); a name the server does not offer is refused like an
// unknown one.
[[nodiscard]] int read_offered_algorithm(const char *digest, const digest_offer &offer,
                                         digest_request *request) noexcept {
  const char *algorithm_at = http_auth_find_token(digest, "algorithm");
  if (algorithm_at != nullptr && http_auth_read_token_value(algorithm_at, "algorithm", request->algorithm,
                                                            sizeof request->algorithm) != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (!parse_digest_algorithm(request->algorithm, &request->choice) || !offer.offers(request->choice.algorithm)) {
    if (unsupported_algorithm_episode.begin()) {
      syslog(LOG_ERR, "Unsupported value for 'algorithm': %s", request->algorithm);
    }
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  return HTTP_AUTH_OK;
}

// What the header walk read of the user's name: where username* and a
// username token first occur in the whole text, the username value (into
// the request's user), and the userhash value at its first occurrence.
struct user_name_params {
  const char *ext_at;
  const char *plain_at;
  int plain_status;
  const char *userhash_at;
  int userhash_status;
  const char *userhash;
};

// The user the request names: username as received, the plain name of
// username* (RFC 7616 section 3.4.4, for names beyond ASCII), or, with
// userhash=true, the user whose hash of user ":" realm username holds.
[[nodiscard]] int read_user_name(const user_name_params &read, const digest_offer &offer,
                                 digest_request *request) noexcept {
  const bool extended = !offer.md5_only() || offer.utf8_charset;
  if (extended && read.ext_at != nullptr) {
    char value[ext_user_param_capacity];
    if (read.plain_at != nullptr || !read_ext_value(read.ext_at, value, sizeof value) ||
        !decode_ext_value(value, request->user, sizeof request->user)) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    return HTTP_AUTH_OK;
  }
  if (read.plain_status != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (offer.md5_only()) {
    return HTTP_AUTH_OK;
  }
  if (read.userhash_at == nullptr || read.userhash_status != HTTP_AUTH_OK || strcasecmp(read.userhash, "true") != 0) {
    return HTTP_AUTH_OK;
  }
  char hashed[sizeof request->user];
  std::memcpy(hashed, request->user, sizeof hashed);
  request->name_unresolved =
      !resolve_userhash(request->choice.algorithm, hashed, request->realm, request->user, sizeof request->user);
  return HTTP_AUTH_OK;
}

[[nodiscard]] int append_info_pieces(const digest_request &request, const char *session_key, const char *uri,
                                     char *info, unsigned int info_capacity) noexcept {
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
  if (compute_request_digest(request.choice.algorithm, session_key, request.nonce, request.nc_text, request.cnonce,
                             request.qop, "", uri, nullptr, rspauth) != HTTP_AUTH_OK) {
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

[[nodiscard]] int build_authentication_info(const digest_request &request, const char *session_key, const char *uri,
                                            char *info, unsigned int info_capacity) noexcept {
  info[0] = '\0';
  int status = append_info_pieces(request, session_key, uri, info, info_capacity);
  if (status != HTTP_AUTH_OK) {
    info[0] = '\0';
  }
  return status;
}

// Reads a uri longer than the first buffer into *heap, grown to exactly the
// capacity the reader asks for (needed, its first answer) until the value
// fits. *capacity is the final capacity.
[[nodiscard]] int read_long_uri(const char *digest, int needed, unique_malloc<char> *heap,
                                unsigned int *capacity) noexcept {
  int status = needed;
  while (status > 0) {
    auto size = static_cast<unsigned int>(status);
    void *grown = std::realloc(heap->get(), size);
    if (grown == nullptr) {
      return HTTP_AUTH_OTHER_ERROR;
    }
    static_cast<void>(heap->release());
    heap->reset(static_cast<char *>(grown));
    *capacity = size;
    status = http_auth_get_string_value(digest, "uri", heap->get(), *capacity);
  }
  return status == HTTP_AUTH_OK ? HTTP_AUTH_OK : HTTP_AUTH_BAD_CREDENTIALS;
}

}  // namespace

int verify_digest_request(const char *authorization, const char *method, int realm_type, char *info,
                          unsigned int info_capacity, char *user, unsigned int user_capacity) noexcept {
  const char *digest = http_auth_find_token(authorization, "Digest");
  if (digest == nullptr) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  digest_request request;
  const digest_offer offer = current_digest_offer();
  if (!offer.md5_only()) {
    int status = read_offered_algorithm(digest, offer, &request);
    if (status != HTTP_AUTH_OK) {
      return status;
    }
  }
  // The response of the request's algorithm, and nothing longer.
  const unsigned int response_capacity = digest_hash_text_length(request.choice.algorithm) + 1;
  unsigned int uri_capacity = uri_initial_capacity;
  // Nearly every uri fits the first buffer, on the stack: a request needs no
  // allocation. A longer one is read again into the heap.
  char uri_text[uri_initial_capacity];
  unique_malloc<char> long_uri;
  const char *uri = uri_text;
  // Taken over only in qop mode, and only with a cnonce: until then the
  // request keeps an empty nc text and the algorithm "MD5".
  char nc_text[nc_param_capacity] = {};
  uint32_t nc = 0;
  char algorithm_text[algorithm_param_capacity] = {};
  // Only where the names occur matters for these two.
  char ext_scratch[2];
  char plain_scratch[2];
  char userhash[userhash_param_capacity] = "";
  // The parameters of the common path in one walk over the header; the
  // checks below run in their order on what was read, as if each were read
  // at its step (read_params gives exactly what each reader gives).
  param_query params[] = {
      {"realm", PARAM_QUOTED, request.realm, sizeof request.realm, nullptr},
      {"response", PARAM_QUOTED, request.response, response_capacity, nullptr},
      {"qop", PARAM_TOKEN_AT_FIRST, request.qop, sizeof request.qop, nullptr},
      {"nonce", PARAM_QUOTED, request.nonce, sizeof request.nonce, nullptr},
      {"nc", PARAM_HEX, nc_text, sizeof nc_text, &nc},
      {"cnonce", PARAM_QUOTED, request.cnonce, sizeof request.cnonce, nullptr},
      {"algorithm", PARAM_TOKEN_AT_FIRST, algorithm_text, sizeof algorithm_text, nullptr},
      {"uri", PARAM_QUOTED, uri_text, uri_capacity, nullptr},
      {"username", PARAM_QUOTED, request.user, sizeof request.user, nullptr},
      {"username*", PARAM_TOKEN_AT_FIRST, ext_scratch, sizeof ext_scratch, nullptr},
      {"username", PARAM_TOKEN_AT_FIRST, plain_scratch, sizeof plain_scratch, nullptr},
      {"userhash", PARAM_TOKEN_AT_FIRST, userhash, sizeof userhash, nullptr},
  };
  enum {
    realm,
    response,
    qop,
    nonce,
    nc_param,
    cnonce,
    algorithm_param,
    uri_param,
    username,
    username_ext,
    username_token,
    userhash_param
  };
  constexpr unsigned int param_count = sizeof params / sizeof params[0];
  read_params(digest, params, param_count);

  const user_name_params user_params{params[username_ext].at,   params[username_token].at,     params[username].status,
                                     params[userhash_param].at, params[userhash_param].status, userhash};
  if (params[realm].status != HTTP_AUTH_OK || read_user_name(user_params, offer, &request) != HTTP_AUTH_OK ||
      params[response].status != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  // Until the device identity is known the server has no realm, so no
  // answer can be for it; the host's challenge says the same.
  const char *served_realm = server_realm(realm_type);
  if (served_realm == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }
  // An answer for the other realm never counts here, even from a user that
  // realm knows: the web-service accounts do not open the device's pages.
  if (std::strcmp(request.realm, served_realm) != 0) {
    return HTTP_AUTH_BAD_NONCE;
  }
  // An unknown user goes on with the dummy HA1 (see dummy_ha1).
  bool user_known =
      !request.name_unresolved && find_algorithm_user(request.choice.algorithm, request.user, request.realm) >= 0;

  if (params[qop].at != nullptr) {
    if (!qop_enabled.get()) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    // A qop without a readable value is taken as no qop at all (RFC 2069
    // form); a readable value must be the one qop this server offers.
    if (params[qop].status == HTTP_AUTH_OK) {
      if (strcasecmp(request.qop, "auth") != 0) {
        return HTTP_AUTH_BAD_CREDENTIALS;
      }
      request.qop_mode = true;
    } else {
      request.qop[0] = '\0';
    }
  }
  // Without qop there is no nonce count: one answer could be sent again for
  // the nonce's whole lifetime. While qop is offered, it is required.
  if (!request.qop_mode && qop_enabled.get()) {
    if (answers_without_qop.begin()) {
      syslog(LOG_ERR, "Digest answer without qop refused: qop \"auth\" is required");
    }
    return HTTP_AUTH_BAD_CREDENTIALS;
  }

  if (params[nonce].status != HTTP_AUTH_OK) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (request.qop_mode) {
    if (params[nc_param].status != HTTP_AUTH_OK) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    std::memcpy(request.nc_text, nc_text, sizeof nc_text);
    request.nc = nc;
  }
  // The nonce cache takes a count of 0 for "no count", which nothing spends.
  if (request.qop_mode && request.nc == 0) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  int status = params[uri_param].status;
  if (status > 0) {
    // Longer than the first buffer: read again at the size it needs.
    status = read_long_uri(digest, status, &long_uri, &uri_capacity);
    uri = long_uri.get();
  } else if (status != HTTP_AUTH_OK) {
    status = HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (status != HTTP_AUTH_OK) {
    return status;
  }

  if (params[cnonce].status != HTTP_AUTH_OK) {
    if (request.qop_mode) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    request.cnonce[0] = '\0';
  } else {
    if (!qop_enabled.get()) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    // The cnonce is echoed into Authentication-Info: a line break in it
    // would let the client add headers of its own to the response.
    if (std::strpbrk(request.cnonce, "\r\n") != nullptr) {
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    if (offer.md5_only() && params[algorithm_param].at != nullptr) {
      if (params[algorithm_param].status != HTTP_AUTH_OK) {
        return HTTP_AUTH_BAD_CREDENTIALS;
      }
      static_assert(sizeof algorithm_text <= sizeof request.algorithm);
      std::memcpy(request.algorithm, algorithm_text, sizeof algorithm_text);
      if (strcasecmp(request.algorithm, "MD5") != 0) {
        if (unsupported_algorithm_episode.begin()) {
          syslog(LOG_ERR, "Unsupported value for 'algorithm': %s", request.algorithm);
        }
        return HTTP_AUTH_BAD_CREDENTIALS;
      }
    }
  }
  // A session key is bound to the client's nonce.
  if (request.choice.session && request.cnonce[0] == '\0') {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }

  // The table may have changed since find_algorithm_user; this lookup decides.
  const digest_algorithm algorithm = request.choice.algorithm;
  unsigned char ha1[max_hash_size];
  if (request.name_unresolved || lookup_algorithm_ha1(algorithm, request.user, request.realm, ha1) != 0) {
    user_known = false;
  }
  if (!user_known) {
    std::memcpy(ha1, dummy_ha1, sizeof ha1);
  }
  char session_key[hash_text_capacity];
  char expected[hash_text_capacity];
  if (compute_session_key(request.choice, ha1, request.nonce, request.cnonce, session_key) != HTTP_AUTH_OK ||
      compute_request_digest(algorithm, session_key, request.nonce, request.nc_text, request.cnonce, request.qop,
                             method, uri, nullptr, expected) != HTTP_AUTH_OK) {
    return HTTP_AUTH_OTHER_ERROR;
  }

  // The comparison runs for an unknown user too: both refusals do the same.
  if (!(response_matches(algorithm, expected, request.response) && user_known)) {
    unique_malloc<char> collapsed(static_cast<char *>(std::malloc(uri_capacity)));
    if (!collapsed) {
      return HTTP_AUTH_OTHER_ERROR;
    }
    std::memcpy(collapsed.get(), uri, std::strlen(uri) + 1);
    bool retry = collapse_backslash_pairs(collapsed.get());
    if (retry && compute_request_digest(algorithm, session_key, request.nonce, request.nc_text, request.cnonce,
                                        request.qop, method, collapsed.get(), nullptr, expected) != HTTP_AUTH_OK) {
      return HTTP_AUTH_OTHER_ERROR;
    }
    if (!retry || !(response_matches(algorithm, expected, request.response) && user_known)) {
      pause_after_wrong_response();
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
  }

  status = check_nonce(request.user, request.nonce, request.qop_mode ? request.nc : 0);
  if (status != HTTP_AUTH_OK) {
    return status;
  }
  if (request.qop_mode) {
    static_cast<void>(answers_without_qop.end());
  }
  status = build_authentication_info(request, session_key, uri, info, info_capacity);
  if (status != HTTP_AUTH_OK) {
    return status;
  }
  (void)unsupported_algorithm_episode.end();
  return report_accepted_user(request.user, user, user_capacity);
}

}  // namespace http_auth
