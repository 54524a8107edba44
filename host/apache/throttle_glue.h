// The refusal throttle as the module sets it up: the library counts and
// answers; the module passes its directives, in each child or once in the
// parent for all the children it forks.
#pragma once

#include "httpd.h"

#include "module_config.h"

namespace http_auth_host {

// In each child: its own tables, unless the parent made them for all.
void start_throttle(server_rec *server, const server_config *conf);
// In the parent, before it forks the children of several: one set of
// tables for them all, given back with the configuration pool.
void share_throttle(apr_pool_t *pconf, server_rec *server, int daemons);

}  // namespace http_auth_host
