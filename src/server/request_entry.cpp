// The host's one call per request: the gates that refuse a request before
// any credential is looked at, the reloads the host asked for, and the
// choice between the Basic and the Digest check.

#include <cstring>

#include "core/owners.h"
#include "crypto/internal.h"
#include "parse/internal.h"
#include "server/internal.h"

namespace http_auth {

namespace {

constexpr char authorization_field[] = "Authorization";
constexpr char basic_scheme[] = "Basic";

// The same answer as http_auth_find_token(p, word) == p, without searching
// the rest of the header for later occurrences: an occurrence at the first
// byte is the first one found, and it counts when a non-token byte follows.
template <size_t N>
bool word_at(const char *p, const char (&word)[N]) noexcept {
  return ascii_case_equal_n(p, word, N - 1) && !is_token_char(static_cast<unsigned char>(p[N - 1]));
}

// The Digest check, unless the Digest file cannot be read: Digest
// credentials then cannot be decided, and anything else is refused as the
// check would refuse it.
[[nodiscard]] int digest_check(const char *authorization, const char *method, int realm_type, char *info,
                               unsigned int info_capacity, char *user, unsigned int user_capacity,
                               received_answer *read) noexcept {
  if (!digest_file_usable()) {
    return http_auth_find_token(authorization, "Digest") != nullptr ? HTTP_AUTH_OTHER_ERROR : HTTP_AUTH_BAD_CREDENTIALS;
  }
  return verify_digest_request(authorization, method, realm_type, info, info_capacity, user, user_capacity, read);
}

}  // namespace

int report_accepted_user(const char *name, char *user, unsigned int user_capacity) noexcept {
  if (user == nullptr) {
    return HTTP_AUTH_OK;
  }
  size_t length = std::strlen(name);
  if (length >= user_capacity) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  std::memcpy(user, name, length + 1);
  return HTTP_AUTH_OK;
}

int parse_basic_credentials(const char *authorization, char **user, char **password) noexcept {
  if (authorization == nullptr) {
    return -1;
  }
  const char *text = authorization;
  const char *p = skip_lws(text, text);
  // The host may hand over the whole header line instead of its value.
  if (word_at(p, authorization_field)) {
    p = skip_lws(text, p + sizeof authorization_field - 1);
    if (*p == ':') {
      p = skip_lws(text, p + 1);
    }
  }
  p = skip_lws(text, p);
  if (!word_at(p, basic_scheme)) {
    return -1;
  }
  const char *after_scheme = p + sizeof basic_scheme - 1;
  if (!is_lws_at(text, after_scheme)) {
    return -1;
  }

  // One byte is kept back for the terminator.
  unsigned char decoded[basic_decode_capacity];
  const char *encoded = after_scheme + 1;
  int length = base64_decode(decoded, basic_decode_capacity - 1, encoded, static_cast<uint32_t>(std::strlen(encoded)));
  if (length < 0) {
    explicit_bzero(decoded, sizeof decoded);
    return -1;
  }
  // A NUL would end the password early when it is handed on as a text:
  // "secret\0anything" would pass for "secret".
  if (std::memchr(decoded, '\0', static_cast<size_t>(length)) != nullptr) {
    explicit_bzero(decoded, sizeof decoded);
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  decoded[length] = '\0';
  const char *joined = reinterpret_cast<const char *>(decoded);
  const char *colon = std::strchr(joined, ':');
  if (colon == nullptr) {
    explicit_bzero(decoded, sizeof decoded);
    return -1;
  }
  // RFC 2617 user-pass: the user name cannot hold a colon, the password may.
  unique_malloc<char> name(strndup(joined, static_cast<size_t>(colon - joined)));
  unique_malloc<char> secret(name ? strdup(colon + 1) : nullptr);
  explicit_bzero(decoded, sizeof decoded);
  if (!name || !secret) {
    return -1;
  }
  *user = name.release();
  *password = secret.release();
  return 0;
}

int authenticate_request(const char *authorization, const char *method, int realm_type, char *info,
                         unsigned int info_capacity, int *scheme, char *user, unsigned int user_capacity,
                         bool look_at_files, received_answer *read) noexcept {
  int ignored_scheme;
  int &decided = scheme != nullptr ? *scheme : ignored_scheme;
  decided = HTTP_AUTH_SCHEME_NONE;
  if (user != nullptr && user_capacity > 0) {
    user[0] = '\0';
  }
  if (look_at_files) {
    look_for_file_changes(false);
  }
  // While the web server signs users on itself, no credentials of ours count.
  if (parameters_file_has_line_since_look(oidc_enabled_line)) {
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (!server_state.initialized.get()) {
    return HTTP_AUTH_NOT_INITIALIZED;
  }
  // A capacity of 0 leaves no room even for the empty text written below.
  if (authorization == nullptr || authorization[0] == '\0' || method == nullptr || info == nullptr ||
      info_capacity == 0 || (user != nullptr && user_capacity == 0)) {
    return HTTP_AUTH_BAD_INPUT;
  }
  // The policy first: an offer it changes may need the password files of
  // its algorithms, which this same request then reads.
  if (server_state.reload_policy.get() && apply_policy_reload() == HTTP_AUTH_FATAL) {
    return HTTP_AUTH_FATAL;
  }
  // A file that cannot be read fails its own scheme's requests below; the
  // server is not closed for it.
  bool reload_requested = server_state.reload_password_file.get();
  if (reload_requested) {
    server_state.reload_password_file.set(false);
  }
  refresh_password_files(reload_requested);
  info[0] = '\0';
  // Memory that a burst of answered nonces took comes back on the next
  // request, whatever its kind.
  nonce_cache_tidy();

  // The web-service realm is Digest only, whatever the policy.
  if (realm_type == REALM_TYPE_WS) {
    decided = HTTP_AUTH_SCHEME_DIGEST;
    return digest_check(authorization, method, realm_type, info, info_capacity, user, user_capacity, read);
  }
  if (server_state.basic_enabled.get()) {
    char *name = nullptr;
    char *password = nullptr;
    int parsed = parse_basic_credentials(authorization, &name, &password);
    if (parsed == 0) {
      unique_malloc<char> owned_name(name);
      unique_malloc<char> owned_password(password);
      decided = HTTP_AUTH_SCHEME_BASIC;
      if (!basic_file_usable()) {
        explicit_bzero(owned_password.get(), std::strlen(owned_password.get()));
        return HTTP_AUTH_OTHER_ERROR;
      }
      int status = check_basic_password(owned_name.get(), owned_password.get());
      explicit_bzero(owned_password.get(), std::strlen(owned_password.get()));
      if (status != HTTP_AUTH_OK) {
        return status;
      }
      return report_accepted_user(owned_name.get(), user, user_capacity);
    }
    if (parsed == HTTP_AUTH_BAD_CREDENTIALS) {
      decided = HTTP_AUTH_SCHEME_BASIC;
      return HTTP_AUTH_BAD_CREDENTIALS;
    }
    // Credentials that parse as Basic never reach the Digest check; others
    // may still be Digest.
    if (server_state.digest_enabled.get()) {
      decided = HTTP_AUTH_SCHEME_DIGEST;
      return digest_check(authorization, method, realm_type, info, info_capacity, user, user_capacity, read);
    }
    return HTTP_AUTH_BAD_CREDENTIALS;
  }
  if (server_state.digest_enabled.get()) {
    decided = HTTP_AUTH_SCHEME_DIGEST;
    return digest_check(authorization, method, realm_type, info, info_capacity, user, user_capacity, read);
  }
  return HTTP_AUTH_VALUE_MISSING;
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_server_authenticate(const char *authorization, const char *method, int realm_type,
                                                   char *info, unsigned int info_capacity, int *scheme, char *user,
                                                   unsigned int user_capacity) noexcept {
  return authenticate_request(authorization, method, realm_type, info, info_capacity, scheme, user, user_capacity,
                              true);
}

HTTP_AUTH_EXPORT int http_auth_server_auth_user(const char *authorization, const char *method, int realm_type,
                                                char *info, unsigned int info_capacity) noexcept {
  return http_auth_server_authenticate(authorization, method, realm_type, info, info_capacity, nullptr, nullptr, 0);
}
