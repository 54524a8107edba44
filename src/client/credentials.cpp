#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "client/internal.h"
#include "crypto/internal.h"

namespace http_auth {

// Zero until the host registers credentials: an empty user name and an empty
// password, so a Basic answer before any registration is well defined.
constinit client_slot origin_slot GUARDED_BY(http_auth_mutex){};
constinit client_slot proxy_slot GUARDED_BY(http_auth_mutex){};

namespace {

// Room for "user:password" with both at their longest.
constexpr unsigned int basic_join_capacity = 500;
static_assert(basic_join_capacity > 2 * (client_credential_capacity - 1) + 1);
// The Base64 form of the longest join, and its terminator, fit the field.
static_assert(4 * ((2 * (client_credential_capacity - 1) + 1 + 2) / 3) < client_basic_capacity);

[[nodiscard]] bool init_target(client_slot *slot, const char *user, const char *password) noexcept {
  library_lock lock;
  return init_client_slot(slot, user, password);
}

}  // namespace

bool init_client_slot(client_slot *slot, const char *user, const char *password) noexcept {
  // strnlen: a user name of any length is refused without reading all of it.
  if (strnlen(user, client_credential_capacity) >= client_credential_capacity) {
    syslog(LOG_ERR, "Attempt to initialize client with too long username.");
    return false;
  }
  if (strnlen(password, client_credential_capacity) >= client_credential_capacity) {
    syslog(LOG_ERR, "Attempt to initialize client with too long password.");
    return false;
  }
  library_lock lock;
  // copy_bounded pads with NULs, so no byte of a former, longer password
  // stays behind in the slot.
  copy_bounded(slot->user, user, client_credential_capacity);
  copy_bounded(slot->password, password, client_credential_capacity);
  slot->nonce_count = 1;
  slot->basic_credentials[0] = '\0';
  slot->challenge_parsed = 0;
  slot->nonce[0] = '\0';
  slot->cnonce[0] = '\0';
  slot->realm[0] = '\0';
  slot->qop[0] = '\0';
  slot->algorithm[0] = '\0';
  slot->opaque[0] = '\0';
  slot->hash = digest_algorithm_choice{};
  slot->userhash = false;
  slot->charset_utf8 = false;
  slot->user_hash[0] = '\0';
  slot->sent_digest = false;
  // Counts belong to the nonces the former credentials answered under.
  std::memset(slot->used, 0, sizeof slot->used);
  slot->next_used = 0;
  return true;
}

int build_basic_authorization(char *out, unsigned int size, client_slot *slot, int target) noexcept {
  const char *header_name = target == CLIENT_TARGET_PROXY ? "Proxy-Authorization: Basic " : "Authorization: Basic ";
  if (slot->basic_credentials[0] == '\0') {
    // Encoded once per registration; the credentials do not change until
    // the slot is initialised again, which empties the field.
    char joined[basic_join_capacity];
    int length = std::snprintf(joined, sizeof joined, "%s:%s", slot->user, slot->password);
    int encoded = -1;
    if (length >= 0) {
      encoded = base64_encode(slot->basic_credentials, client_basic_capacity,
                              reinterpret_cast<const unsigned char *>(joined), static_cast<uint32_t>(length));
    }
    slot->basic_credentials[encoded < 0 ? 0 : encoded] = '\0';
  }
  // A Basic answer has no rspauth to check.
  slot->sent_digest = false;
  out[0] = '\0';
  header_builder header(out, size);
  header.text(header_name);
  header.text(slot->basic_credentials);
  return header.status();
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_init_client(const char *user, const char *password, const char *proxy_user,
                                           const char *proxy_password) noexcept {
  run_once_init();
  // Both pairs are judged before either slot is touched.
  if ((user != nullptr && password == nullptr) || (proxy_user != nullptr && proxy_password == nullptr)) {
    return HTTP_AUTH_BAD_INPUT;
  }
  if (user != nullptr && !init_target(&origin_slot, user, password)) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  if (proxy_user != nullptr && !init_target(&proxy_slot, proxy_user, proxy_password)) {
    return HTTP_AUTH_OTHER_ERROR;
  }
  return HTTP_AUTH_OK;
}

HTTP_AUTH_EXPORT int http_auth_close_client() noexcept {
  // The slots keep their contents: a host that closes and reopens its
  // connection goes on with the credentials it registered.
  return HTTP_AUTH_OK;
}
