/* Stand-in of the platform's account-service client. */
#ifndef TAMBLOR_H
#define TAMBLOR_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the account service whether password is user's. Nonzero on
 * acceptance; 0 on refusal, with *error set (G_DBUS_ERROR_AUTH_FAILED for a
 * wrong password, G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID for a caller that
 * the service does not allow). */
gboolean tamblor_korvo_auth_user_basic(const char *user, const char *password, GError **error);

#ifdef __cplusplus
}
#endif

#endif
