// The two realms, built once from the device's brand and serial number as
// soon as the device identity is known.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "identity/internal.h"
#include "server/internal.h"

namespace http_auth {
namespace {

constinit char ws_realm[realm_capacity] = "";
constinit char device_realm[realm_capacity] = "";
// Stored with release after both texts are written, loaded with acquire: a
// thread that sees it set reads finished realms without taking the lock.
constinit std::atomic<bool> realms_computed{false};

const char *chosen_realm(int realm_type) noexcept { return realm_type == REALM_TYPE_WS ? ws_realm : device_realm; }

}  // namespace

const char *server_realm(int realm_type, bool may_query) noexcept {
  if (realms_computed.load(std::memory_order_acquire)) {
    return chosen_realm(realm_type);
  }
  // Asked before the lock: a query of the service may take a while.
  device_identity identity{};
  if (!(may_query ? known_device_identity(&identity) : device_identity_if_known(&identity))) {
    return nullptr;
  }
  library_lock lock;
  if (!realms_computed.load(std::memory_order_acquire)) {
    // snprintf cuts a longer realm to its first 56 characters and
    // terminates it; a realm that does not fit is still a usable realm.
    std::snprintf(ws_realm, sizeof ws_realm, "%s_WS_%s", identity.brand, identity.serial_number);
    std::snprintf(device_realm, sizeof device_realm, "%s_%s", identity.brand, identity.serial_number);
    realms_computed.store(true, std::memory_order_release);
  }
  return chosen_realm(realm_type);
}

}  // namespace http_auth

using namespace http_auth;

HTTP_AUTH_EXPORT int http_auth_server_realm(int realm_type, char *dst, unsigned int capacity) noexcept {
  if (!server_state.initialized.get()) {
    return HTTP_AUTH_NOT_INITIALIZED;
  }
  if (dst == nullptr || capacity == 0) {
    return HTTP_AUTH_BAD_INPUT;
  }
  dst[0] = '\0';
  // A host may ask before every request: it never waits for the service.
  const char *realm = server_realm(realm_type, false);
  if (realm == nullptr) {
    return HTTP_AUTH_NOT_FOUND;
  }
  size_t length = std::strlen(realm);
  if (length >= capacity) {
    return HTTP_AUTH_TARGET_TOO_SMALL;
  }
  std::memcpy(dst, realm, length + 1);
  return HTTP_AUTH_OK;
}
