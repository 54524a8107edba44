// Device identity from the device-information service, and the two realms
// built from it.
#include <syslog.h>

#include <atomic>
#include <cstdio>

#include "core/glib_owners.h"
#include "server/internal.h"

namespace http_auth {
namespace {

constexpr char device_service_name[] = "com.zarn.Tessaline1";
constexpr char device_service_path[] = "/com/zarn/Tessaline1";
constexpr char device_service_interface[] = "com.zarn.Tessaline1";

constinit char ws_realm[realm_capacity] = "";
constinit char device_realm[realm_capacity] = "";
// Stored with release after both texts are written, loaded with acquire: a
// thread that sees it set reads finished realms without taking the lock.
constinit std::atomic<bool> realms_computed{false};
// The serial text lives as long as the process; held here so that it stays
// reachable after the realms are built from it.
constinit const char *realm_serial_number = nullptr;

constexpr char empty_text[] = "";

const char *chosen_realm(int realm_type) noexcept { return realm_type == REALM_TYPE_WS ? ws_realm : device_realm; }

}  // namespace

gchar *device_info_get(const char *name) noexcept {
  unique_gerror error;
  unique_gconnection bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, gerror_out(error)));
  if (!bus) {
    syslog(LOG_ERR, "Failed to connect to system message bus: %s", error ? error->message : "");
    return nullptr;
  }
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&names, "s", name);
  // No reply type is given: the shape is checked below, so that a reply of
  // another shape is told apart from a failed call.
  unique_gvariant reply(g_dbus_connection_call_sync(bus.get(), device_service_name, device_service_path,
                                                    device_service_interface, "Get", g_variant_new("(as)", &names),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                    gerror_out(error)));
  bus.reset();
  if (error || !reply) {
    syslog(LOG_ERR, "Tessaline.Get failed with message %s", error ? error->message : "");
    return nullptr;
  }
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(a{ss})"))) {
    syslog(LOG_ERR, "Failed to unpack reply from Tessaline");
    return nullptr;
  }
  unique_gvariant dict(g_variant_get_child_value(reply.get(), 0));
  gchar *value = nullptr;
  if (!g_variant_lookup(dict.get(), name, "s", &value)) {
    syslog(LOG_ERR, "Failed to unpack property from reply");
    return nullptr;
  }
  return value;
}

const char *device_serial_number() noexcept {
  gchar *serial = device_info_get("SerialNumber");
  if (serial == nullptr) {
    syslog(LOG_ERR, "Failed to get serial number: %m");
    return empty_text;
  }
  return serial;
}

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
