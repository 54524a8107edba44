// The module's configuration: the per-directory and per-server records and
// the directives that fill them.
#pragma once

// httpd.h first: httpd's other headers rely on its types.
#include "httpd.h"

#include "http_config.h"

#include "http_auth.h"

extern "C" {
extern module AP_MODULE_DECLARE_DATA http_auth_module;
}

namespace http_auth_host {

inline constexpr int unset = -1;
inline constexpr int device_realm = 0;

struct dir_config {
  int enabled;
  int realm_type;
};

struct server_config {
  int echo_syslog;
  // The throttle's numbers as the directives give them; unset: the defaults.
  long throttle_refusals;
  long throttle_window;
  long throttle_first_backoff;
  long throttle_max_backoff;
  long throttle_addresses;
  long throttle_ipv6_prefix;
  long account_failures;
  long account_window;
  long account_table;
};

void *create_dir_config(apr_pool_t *pool, char *);
void *merge_dir_config(apr_pool_t *pool, void *base_conf, void *add_conf);
void *create_server_config(apr_pool_t *pool, server_rec *);
extern const command_rec commands[];

const server_config *server_config_of(const server_rec *server);
const dir_config *dir_config_of(const request_rec *r);
// The throttle's settings as the directives give them.
http_auth_throttle_settings throttle_settings_of(const server_config *conf);

}  // namespace http_auth_host
