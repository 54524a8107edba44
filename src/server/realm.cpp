// The two realms, built once from the device's brand and serial number.
#include <syslog.h>

#include <atomic>
#include <cstdio>

#include "core/glib_owners.h"
#include "server/internal.h"

namespace http_auth {
namespace {

constinit char ws_realm[realm_capacity] = "";
constinit char device_realm[realm_capacity] = "";
// Stored with release after both texts are written, loaded with acquire: a
// thread that sees it set reads finished realms without taking the lock.
constinit std::atomic<bool> realms_computed{false};
// The serial text lives as long as the process; held here so that it stays
// reachable after the realms are built from it. Nothing reads it, so without
// `used` the optimiser drops the variable and its store, and leak checkers
// report the text as lost.
[[gnu::used]] constinit const char *realm_serial_number = nullptr;

constexpr char empty_text[] = "";

const char *chosen_realm(int realm_type) noexcept { return realm_type == REALM_TYPE_WS ? ws_realm : device_realm; }

}  // namespace

const char *server_realm(int realm_type) noexcept {
  if (realms_computed.load(std::memory_order_acquire)) {
    return chosen_realm(realm_type);
  }
  library_lock lock;
  if (realms_computed.load(std::memory_order_acquire)) {
    return chosen_realm(realm_type);
  }
  const char *serial = device_serial_number();
  realm_serial_number = serial;
  unique_gchar brand_owner(device_info_get("Brand"));
  if (!brand_owner) {
    syslog(LOG_ERR, "Failed to get brand name: %m");
  }
  const char *brand = brand_owner ? brand_owner.get() : empty_text;
  // snprintf cuts a longer realm to its first 56 characters and terminates
  // it; a realm that does not fit is still a usable realm.
  std::snprintf(ws_realm, sizeof ws_realm, "%s_WS_%s", brand, serial);
  std::snprintf(device_realm, sizeof device_realm, "%s_%s", brand, serial);
  realms_computed.store(true, std::memory_order_release);
  return chosen_realm(realm_type);
}

}  // namespace http_auth
