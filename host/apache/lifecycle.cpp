// Post_config and child_init: the library pinned and shared in the parent,
// started in each child.
#include <dlfcn.h>
#include <syslog.h>

#include <cstdlib>

#include "lifecycle.h"

#include "ap_mpm.h"
#include "http_auth.h"
#include "http_core.h"
#include "http_log.h"
#include "module_config.h"
#include "throttle_glue.h"

extern "C" {
APLOG_USE_MODULE(http_auth);
}

namespace http_auth_host {

namespace {

apr_status_t stop_library(void *) {
  (void)http_auth_close_server();
  return APR_SUCCESS;
}

// httpd unloads its modules when it reads its configuration again (a
// graceful restart), and with the last module the library would go, and the
// shared nonce store with it. Kept loaded, the library keeps the store for
// the children started after the restart, whose clients go on with their
// nonces.
void keep_library_loaded(server_rec *server) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&http_auth_server_share_nonces), &info) == 0 || info.dli_fname == nullptr ||
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
    ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server,
                 "http_auth: the authentication library could not be kept loaded; a restart of httpd forgets "
                 "the Digest nonces in use");
  }
}

void share_nonces(server_rec *server, int daemons) {
  int status = http_auth_server_share_nonces();
  if (status != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                 "http_auth: the Digest nonces could not be shared between the %d child processes: %s; each child "
                 "knows only the nonces it issued",
                 daemons, http_auth_translated_error(status));
    return;
  }
  keep_library_loaded(server);
}

// The library reads the web server's parameters file once here, in the
// parent: what it found, a missing file included, is then known to every
// child forked afterwards, which says so once between them instead of once
// each. No server runs in the parent, so the decision itself is 500.
void look_at_parameters_file(server_rec *server) {
  if (server_config_of(server)->echo_syslog == 1) {
    openlog(nullptr, LOG_PID | LOG_PERROR, LOG_DAEMON);
  }
  char headers[HTTP_AUTH_DECISION_HEADERS_CAPACITY];
  int http_status = 0;
  (void)http_auth_server_decide("GET", "/", nullptr, device_realm, nullptr, &http_status, nullptr, nullptr, 0, headers,
                                sizeof headers);
}

}  // namespace

int share_between_children(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *server) {
  // httpd reads its configuration twice at start and forks no child before
  // the second time.
  if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) {
    return OK;
  }
  look_at_parameters_file(server);
  int daemons = 0;
  if (ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &daemons) != APR_SUCCESS || daemons <= 1) {
    return OK;  // one child: its own store and throttle
  }
  share_nonces(server, daemons);
  share_throttle(pconf, server, daemons);
  return OK;
}

// The library watches the files it reads, learns the realms and starts
// itself again after a fatal error on its own; a child only starts it once.
void start_library(apr_pool_t *pool, server_rec *server) {
  const server_config *conf = server_config_of(server);
  if (conf->echo_syslog == 1) {
    // httpd points stderr at the main error log.
    openlog(nullptr, LOG_PID | LOG_PERROR, LOG_DAEMON);
  }
  int status = http_auth_init_server(HTTP_AUTH_QOP_FROM_CONFIG);
  if (status != HTTP_AUTH_OK) {
    ap_log_error(APLOG_MARK, APLOG_EMERG, 0, server,
                 "http_auth: the authentication library did not start: %s Its reason is in the system log; "
                 "refusing to serve.",
                 http_auth_translated_error(status));
    // The parent ends the whole server when a child exits with this code.
    exit(APEXIT_CHILDFATAL);
  }
  // The device identity is asked for now rather than by the first request:
  // a challenge needs the realm (and puts nothing into the nonce cache).
  char challenge[HTTP_AUTH_WWW_AUTH_MAX_CAPACITY];
  (void)http_auth_server_www_auth(challenge, sizeof challenge, device_realm, HTTP_AUTH_OK);
  start_throttle(server, conf);
  apr_pool_cleanup_register(pool, nullptr, stop_library, apr_pool_cleanup_null);
}

}  // namespace http_auth_host
