// Device identity from the device-information service: the serial number
// and the brand, which the server builds its realms from and the client puts
// into its cnonce.
#include <syslog.h>

#include "core/glib_owners.h"
#include "identity/internal.h"

namespace http_auth {
namespace {

constexpr char device_service_name[] = "com.zarn.Tessaline1";
constexpr char device_service_path[] = "/com/zarn/Tessaline1";
constexpr char device_service_interface[] = "com.zarn.Tessaline1";

constexpr char empty_text[] = "";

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

}  // namespace http_auth
