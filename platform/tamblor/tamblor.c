#include "tamblor.h"

#include <gio/gio.h>

/* Placeholder until the account service is on the substitute bus service. */
gboolean tamblor_korvo_auth_user_basic(const char *user, const char *password, GError **error) {
  (void)user;
  (void)password;
  g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED, "account service not available");
  return FALSE;
}
