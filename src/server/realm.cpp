// The two realms, built once from the device's brand and serial number as
// soon as the device identity is known.
#include <atomic>
#include <cstdio>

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

const char *server_realm(int realm_type) noexcept {
  if (realms_computed.load(std::memory_order_acquire)) {
    return chosen_realm(realm_type);
  }
  // Asked before the lock: a query of the service may take a while.
  device_identity identity{};
  if (!known_device_identity(&identity)) {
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
