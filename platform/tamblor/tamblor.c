#include "tamblor.h"

#include <gio/gio.h>

/* The account service, as the substitute in tools/device-service offers it. */
#define ACCOUNTS_NAME "com.zarn.Tamblor1"
#define ACCOUNTS_PATH "/com/zarn/Tamblor1"
#define ACCOUNTS_INTERFACE "com.zarn.Tamblor1.Accounts"

gboolean tamblor_korvo_auth_user_basic(const char *user, const char *password, GError **error) {
  if (user == NULL || password == NULL) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "user name and password are required");
    return FALSE;
  }
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
  if (bus == NULL) {
    return FALSE;
  }
  /* Refusals arrive as D-Bus errors, which GIO maps into G_DBUS_ERROR:
   * org.freedesktop.DBus.Error.AuthFailed for a wrong password,
   * org.freedesktop.DBus.Error.Spawn.PermissionsInvalid for a caller the
   * service does not serve. */
  GVariant *reply = g_dbus_connection_call_sync(bus, ACCOUNTS_NAME, ACCOUNTS_PATH, ACCOUNTS_INTERFACE, "AuthUserBasic",
                                                g_variant_new("(ss)", user, password), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);
  g_object_unref(bus);
  if (reply == NULL) {
    return FALSE;
  }
  gboolean accepted = FALSE;
  g_variant_get(reply, "(b)", &accepted);
  g_variant_unref(reply);
  /* A plain "false" answer is a refusal without an error: the caller must
   * not count on an error being set with every refusal. */
  return accepted;
}
