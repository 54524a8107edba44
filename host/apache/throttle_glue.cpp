// The refusal throttle's set-up from the module's directives.
#include "throttle_glue.h"

#include "http_auth.h"
#include "http_log.h"

extern "C" {
APLOG_USE_MODULE(http_auth);
}

namespace http_auth_host {

namespace {

// Set in the parent and inherited by the children it forks afterwards: the
// tables are theirs already.
bool shared_by_parent = false;

bool throttle_wanted(const http_auth_throttle_settings &settings) {
  return settings.refusals != 0 || settings.account_failures != 0;
}

apr_status_t stop_throttle(void *) {
  // In the parent only: the children of this generation keep their view.
  (void)http_auth_server_set_throttle(nullptr, 0);
  shared_by_parent = false;
  return APR_SUCCESS;
}

}  // namespace

void start_throttle(server_rec *server, const server_config *conf) {
  const http_auth_throttle_settings settings = throttle_settings_of(conf);
  if (shared_by_parent || !throttle_wanted(settings)) {
    return;
  }
  if (http_auth_server_set_throttle(&settings, 0) != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "http_auth: no memory for the throttle of refused credentials; it is off in this child");
  }
}

// The configuration pool is cleared at each restart of httpd, which gives
// the tables back; the next reading of the configuration makes new ones
// from the directives as they are then.
void share_throttle(apr_pool_t *pconf, server_rec *server, int daemons) {
  const http_auth_throttle_settings settings = throttle_settings_of(server_config_of(server));
  if (!throttle_wanted(settings)) {
    return;
  }
  if (http_auth_server_set_throttle(&settings, HTTP_AUTH_THROTTLE_SHARED) != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "http_auth: the throttle of refused credentials could not be shared between the %d child processes; "
                 "each child counts only the refusals it sees",
                 daemons);
    return;
  }
  shared_by_parent = true;
  apr_pool_cleanup_register(pconf, nullptr, stop_throttle, apr_pool_cleanup_null);
}

}  // namespace http_auth_host
